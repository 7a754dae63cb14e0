// Helpers for the packer's tests: temporary directories, files, hand-made PE images and zstd
// frames, record streams, and running torvel-pack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvel::test {

using bytes = std::vector<std::byte>;

bytes to_bytes(std::string_view text);
std::string to_string(std::span<const std::byte> data);

// A fresh directory under the system's temporary folder, removed with its contents.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
  // Names of the entries directly in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
void write_file(const std::filesystem::path& path, std::span<const std::byte> content);
bytes read_file(const std::filesystem::path& path);
// Deterministic bytes that compress somewhat (a mix of text and noise).
bytes sample_content(std::size_t size, unsigned seed);

// A PE image, PE32+ for x86-64 DLL exporting run_code unless told otherwise.
struct pe_spec {
  bool pe32_plus = true;
  std::uint16_t machine = 0x8664;
  bool dll = true;
  std::vector<std::string> exports{"run_code"};
  std::uint16_t subsystem = 0;  // the optional header's field (0: none given)
  // Extra non-executable data section (".rdata"), when not empty.
  bytes rdata;
  // The DLLs it imports (an import directory in a section of its own), when not empty.
  std::vector<std::string> imports;
};
bytes make_pe(const pe_spec& spec);

// Record stream from (name, content) pairs; with `end_marker` false the stream stops after
// the last record.
bytes record_stream(const std::vector<std::pair<std::u16string, std::string>>& records, bool end_marker = true);

// A zstd frame of raw blocks (no compression), for shaping headers by hand: window
// descriptor, optional dictionary ID; no checksum, no content size.
bytes raw_frame(std::span<const std::byte> content, std::uint8_t window_descriptor = 0x48,
                std::uint32_t dictionary_id = 0);
// A zstd frame made by libzstd, with content checksum.
bytes checksummed_frame(std::span<const std::byte> content);
bytes skippable_frame(std::size_t size);
// "QOZ" followed by the given pieces.
bytes container(std::initializer_list<bytes> pieces);

struct run_result {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};
struct run_options {
  // > 0: limits the size of files the packer may write (RLIMIT_FSIZE, with SIGXFSZ ignored,
  // so writes fail as on a full disk).
  std::uint64_t file_size_limit = 0;
  // > 0: SIGINT to the packer after this many milliseconds.
  unsigned interrupt_after_ms = 0;
  // Runs the packer through this program and its arguments (e.g. strace).
  std::vector<std::string> wrapper;
};
// Runs torvel-pack with `args`.
run_result run_packer(const std::vector<std::string>& args, const run_options& options);
run_result run_packer(const std::vector<std::string>& args, std::uint64_t file_size_limit = 0);

// Path of the torvel-pack executable under test.
std::filesystem::path packer_path();

}  // namespace torvel::test
