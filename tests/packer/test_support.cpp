/*
 * Builds inputs for the packer's tests and runs the packer itself as a child process. Byte helpers
 * and temporary folders carry the data to and from disk; on top of them, PE images, record streams
 * and zstd frames are assembled field by field, so a test can ask for a valid input or a precisely
 * odd one. The builders fix offsets and sizes that tests use when they patch the results, so a
 * change of layout here reaches those tests. Running the packer captures its exit status and both
 * output streams through files in a folder of its own.
 */
#include "tests/packer/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace torvel::test {
namespace fs = std::filesystem;

bytes to_bytes(std::string_view text) {
  bytes out(text.size());
  std::transform(text.begin(), text.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
  return out;
}

// The length is passed explicitly, so zero bytes inside the data survive.
std::string to_string(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

temp_dir::temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "torvel-pack-test-XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the folder, so it needs a writable buffer, and
  // the path is taken from the pattern after the call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The overload with an error code does not report a failed removal by throwing, which in a
  // destructor would end the test program.
  fs::remove_all(path_, ec);
}

std::vector<std::string> temp_dir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
  // Subfolders appear by name but are not entered.
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const fs::path& path, std::string_view content) { write_file(path, to_bytes(content)); }

void write_file(const fs::path& path, std::span<const std::byte> content) {
  // Missing parent folders are created, so tests can write nested paths directly. An existing file
  // is replaced.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return to_bytes(text);
}

// The same size and seed give the same bytes on every run, and a shorter result is the beginning
// of a longer one.
bytes sample_content(std::size_t size, unsigned seed) {
  bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  static const char words[] = "the launcher unpacks records into a fresh folder and runs the main library ";
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top four bits choose the source: 11 of 16 values take a letter of the text and the
    // others a pseudo-random byte. The data therefore compresses, but not to almost nothing. The
    // modulus leaves out the text's terminating zero.
    out[i] = (x >> 28) < 11 ? static_cast<std::byte>(words[(i + seed) % (sizeof words - 1)])
                            : static_cast<std::byte>(x >> 16);
  }
  return out;
}

namespace {

void put16(bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::byte>(v & 0xFF);
  b[at + 1] = static_cast<std::byte>(v >> 8);
}
void put32(bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// Grows the buffer first, because put32 writes in place and needs the four bytes to exist.
void append32(bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

}  // namespace

// Collects the sections first, since the headers depend on their number and sizes, then writes the
// headers and appends the sections while filling the section table. Header fields that are not set
// here stay zero: the result is meant for a parser, not for running.
bytes make_pe(const pe_spec& spec) {
  struct section {
    const char* name;
    bytes data;
    std::uint32_t characteristics;
  };
  // Order matters: exports, if any, come first and imports last. The directory entries below take
  // their sizes from sections[0] and sections.back().
  std::vector<section> sections;
  constexpr std::uint32_t edata_rva = 0x1000;
  if (!spec.exports.empty()) {
    // Export directory, name pointer table, names.
    bytes edata(40);
    const std::uint32_t count = static_cast<std::uint32_t>(spec.exports.size());
    put32(edata, 24, count);
    put32(edata, 32, edata_rva + 40);
    // The names follow the 40-byte directory and one 4-byte pointer per name: at 44 for one
    // export, at 52 for three.
    std::uint32_t name_at = 40 + 4 * count;
    bytes names;
    for (const auto& name : spec.exports) {
      // The size of names before the name is appended is that name's offset, so the pointer must
      // be written first.
      append32(edata, edata_rva + name_at + static_cast<std::uint32_t>(names.size()));
      for (char c : name) names.push_back(static_cast<std::byte>(c));
      names.push_back(std::byte{0});
    }
    edata.insert(edata.end(), names.begin(), names.end());
    sections.push_back({".edata", std::move(edata), 0x40000040});
  }
  if (!spec.rdata.empty()) sections.push_back({".rdata", spec.rdata, 0x40000040});
  std::uint32_t idata_rva = edata_rva;
  // The import section holds its own addresses, so its place must be known before it is built.
  // Sections round up to 4096 bytes: after 53 bytes of exports it starts at 0x2000. The loop that
  // writes the section table must arrive at the same address.
  for (const auto& s : sections) idata_rva += static_cast<std::uint32_t>((s.data.size() + 0xFFF) & ~std::size_t{0xFFF});
  if (!spec.imports.empty()) {
    // Import descriptors (the name's RVA at 12), a descriptor of zeros, the names. No thunks:
    // enough for a reader of the names, not for a loader.
    const std::uint32_t names_at = 20 * static_cast<std::uint32_t>(spec.imports.size() + 1);
    bytes idata(names_at);
    bytes names;
    for (std::size_t i = 0; i < spec.imports.size(); ++i) {
      put32(idata, 20 * i + 12, idata_rva + names_at + static_cast<std::uint32_t>(names.size()));
      for (char c : spec.imports[i]) names.push_back(static_cast<std::byte>(c));
      names.push_back(std::byte{0});
    }
    idata.insert(idata.end(), names.begin(), names.end());
    sections.push_back({".idata", std::move(idata), 0xC0000040});
  }

  // 16 directories of 8 bytes after 112 fixed bytes for PE32+, or after 96 for PE32.
  const std::size_t optional_size = spec.pe32_plus ? 240 : 224;
  const std::size_t headers = 0x40 + 24 + optional_size + 40 * sections.size();
  // Section data starts at a multiple of 512. With one section the PE32+ headers take 64 + 24 +
  // 240 + 40 = 368 bytes, so the data begins at 0x200, an offset that pe_check_test.cpp patches
  // directly.
  const std::size_t first_raw = (headers + 0x1FF) & ~std::size_t{0x1FF};
  bytes image(first_raw);
  image[0] = std::byte{'M'};
  image[1] = std::byte{'Z'};
  put32(image, 0x3C, 0x40);
  put32(image, 0x40, 0x00004550);
  put16(image, 0x44, spec.machine);
  put16(image, 0x46, static_cast<std::uint16_t>(sections.size()));
  put16(image, 0x54, static_cast<std::uint16_t>(optional_size));
  // 0x0022 marks an executable image that can handle large addresses; 0x2000 is the DLL flag.
  put16(image, 0x56, static_cast<std::uint16_t>(0x0022 | (spec.dll ? 0x2000 : 0)));
  const std::size_t optional = 0x58;
  put16(image, optional, spec.pe32_plus ? 0x20B : 0x10B);
  put16(image, optional + 68, spec.subsystem);
  // PE32+ widens four stack and heap sizes to 8 bytes, which moves the directories by 16. The
  // subsystem lies before them, at 68 in both formats.
  const std::size_t directories = optional + (spec.pe32_plus ? 112 : 96);
  put32(image, directories - 4, 16);
  if (!spec.exports.empty()) {
    put32(image, directories, edata_rva);
    put32(image, directories + 4, static_cast<std::uint32_t>(sections[0].data.size()));
  }
  if (!spec.imports.empty()) {
    put32(image, directories + 8, idata_rva);
    put32(image, directories + 12, static_cast<std::uint32_t>(sections.back().data.size()));
  }
  std::size_t table = optional + optional_size;
  std::uint32_t rva = edata_rva;
  for (const auto& s : sections) {
    const std::size_t raw_size = (s.data.size() + 0x1FF) & ~std::size_t{0x1FF};
    for (std::size_t k = 0; s.name[k]; ++k) image[table + k] = static_cast<std::byte>(s.name[k]);
    put32(image, table + 8, static_cast<std::uint32_t>(s.data.size()));
    put32(image, table + 12, rva);
    put32(image, table + 16, static_cast<std::uint32_t>(raw_size));
    // The current end of the image is where this section's data will start, so the field must be
    // written before the data is appended.
    put32(image, table + 20, static_cast<std::uint32_t>(image.size()));
    put32(image, table + 36, s.characteristics);
    image.insert(image.end(), s.data.begin(), s.data.end());
    image.resize(image.size() + (raw_size - s.data.size()));
    // Rounding the 512-byte multiple up to 4096 gives the same as rounding the exact size, so this
    // agrees with idata_rva.
    rva += static_cast<std::uint32_t>((raw_size + 0xFFF) & ~std::size_t{0xFFF});
    table += 40;
  }
  return image;
}

// A record is its name in UTF-16LE with a zero unit, the content's size in 8 bytes and the
// content: "a" with "hi" takes 4 + 8 + 2 = 14 bytes. The end marker is an empty name, that is, a
// lone zero unit; leaving it out gives a stream that stops without its end.
bytes record_stream(const std::vector<std::pair<std::u16string, std::string>>& records, bool end_marker) {
  bytes out;
  for (const auto& [name, content] : records) {
    for (char16_t unit : name) {
      out.push_back(static_cast<std::byte>(unit & 0xFF));
      out.push_back(static_cast<std::byte>(unit >> 8));
    }
    out.push_back(std::byte{0});
    out.push_back(std::byte{0});
    const std::uint64_t size = content.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((size >> (8 * i)) & 0xFF));
    for (char c : content) out.push_back(static_cast<std::byte>(c));
  }
  if (end_marker) {
    out.push_back(std::byte{0});
    out.push_back(std::byte{0});
  }
  return out;
}

// Writes a zstd frame by hand with uncompressed blocks, so a test can choose the window size and
// dictionary ID freely. The frame states neither a content size nor a checksum.
bytes raw_frame(std::span<const std::byte> content, std::uint8_t window_descriptor, std::uint32_t dictionary_id) {
  bytes out{std::byte{0x28}, std::byte{0xB5}, std::byte{0x2F}, std::byte{0xFD}};
  out.push_back(static_cast<std::byte>(dictionary_id ? 0x03 : 0x00));  // header descriptor
  out.push_back(static_cast<std::byte>(window_descriptor));
  if (dictionary_id) append32(out, dictionary_id);
  // The upper five bits are the exponent: 0x38 gives 7 and a window of 128 KiB. The lower three
  // bits would enlarge the window; leaving them out keeps the blocks within the limit.
  const unsigned exponent = window_descriptor >> 3;
  const std::size_t window = std::size_t{1} << (10 + exponent);
  const std::size_t block_max = std::min<std::size_t>(window, 128 * 1024);
  std::size_t at = 0;
  // The body runs once even for empty content, because a frame needs a last block; that one has
  // the header 01 00 00.
  do {
    const std::size_t n = std::min(block_max, content.size() - at);
    const bool last = at + n == content.size();
    // Bit 0 marks the last block, bits 1 and 2 are zero for a raw block, and the size starts at
    // bit 3: a last block of 5 bytes gives 0x29.
    const std::uint32_t header = (last ? 1u : 0u) | (static_cast<std::uint32_t>(n) << 3);  // raw block
    out.push_back(static_cast<std::byte>(header & 0xFF));
    out.push_back(static_cast<std::byte>((header >> 8) & 0xFF));
    out.push_back(static_cast<std::byte>(header >> 16));
    out.insert(out.end(), content.begin() + static_cast<std::ptrdiff_t>(at),
               content.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < content.size());
  return out;
}

bytes checksummed_frame(std::span<const std::byte> content) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  bytes out(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  // Freed before the result is checked, so the throw below does not leak the context.
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress2 failed");
  out.resize(n);
  return out;
}

// Eight header bytes, then size bytes of filler. The magic number is one of the sixteen that zstd
// reserves for frames a decoder skips.
bytes skippable_frame(std::size_t size) {
  bytes out(8 + size, std::byte{0xEE});
  put32(out, 0, 0x184D2A5Au);
  put32(out, 4, static_cast<std::uint32_t>(size));
  return out;
}

// Puts the three-byte prefix before the pieces and joins them unchanged, so tests can combine
// frames in any order or pass none.
bytes container(std::initializer_list<bytes> pieces) {
  bytes out = to_bytes("QOZ");
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

fs::path packer_path() { return TORVEL_PACK_PATH; }

run_result run_packer(const std::vector<std::string>& args, std::uint64_t file_size_limit) {
  return run_packer(args, run_options{.file_size_limit = file_size_limit});
}

// Runs the packer and waits for it. Its output goes to files, so a long output cannot block it as
// a full pipe would, and their folder is separate from the caller's, so it does not show up among
// a test's files.
run_result run_packer(const std::vector<std::string>& args, const run_options& options) {
  const std::uint64_t file_size_limit = options.file_size_limit;
  temp_dir io;
  const auto out_path = io / "out";
  const auto err_path = io / "err";
  std::vector<std::string> argv_text = options.wrapper;
  argv_text.push_back(packer_path().string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers refer into argv_text, which must not change from here on. They are prepared
  // before the fork, leaving the child little to do before exec.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // With SIGXFSZ ignored, which lasts across exec, a write over the limit fails with an error
    // the packer can handle instead of killing it. The limit holds for the captured output files
    // as well; 0 means no limit.
    if (file_size_limit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{file_size_limit, file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // If the packer has already ended, its process ID stays reserved until waitpid, so the signal
  // cannot reach another process.
  if (options.interrupt_after_ms > 0) {
    ::usleep(options.interrupt_after_ms * 1000);
    ::kill(pid, SIGINT);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run_result result;
  // -1 stands for an end by a signal, which no exit status can be; 127 means the command could not
  // be started.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = to_string(read_file(out_path));
  result.err = to_string(read_file(err_path));
  return result;
}

}  // namespace torvel::test
