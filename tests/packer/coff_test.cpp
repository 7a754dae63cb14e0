// The attached-data object file, parsed back; finding the data again in an executable.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "packer/coff_object.h"
#include "packer/errors.h"
#include "packer/mapped_file.h"
#include "packer/pe_image.h"
#include "packer/reader.h"
#include "payload/attached_data_format.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

namespace fs = std::filesystem;
using test::bytes;

// One 18-byte symbol table record, decoded. The section number is signed because COFF gives zero
// and negative values special meanings; a positive one is a 1-based section index.
struct coff_symbol {
  std::string name;
  std::uint32_t value;
  std::int16_t section;
  std::uint8_t storage_class;
  std::uint8_t aux;
};

struct parsed_object {
  std::uint16_t machine, sections, optional_size;
  std::uint32_t timestamp;
  std::string section_name;
  std::uint32_t raw_size, raw_offset, relocations_offset, characteristics;
  std::uint16_t relocations;
  std::vector<coff_symbol> symbols;
  bytes section;
};

// Decodes the 20-byte file header, the first section header after it and the symbol table at fixed
// offsets. Nothing is bounds-checked, so the input has to be a complete object with at least one
// section. The section bytes are copied, so the result stays valid after a temporary file buffer
// is gone.
parsed_object parse_object(const bytes& file) {
  parsed_object o{};
  const std::byte* p = file.data();
  o.machine = read_u16(p);
  o.sections = read_u16(p + 2);
  o.timestamp = read_u32(p + 4);
  const std::uint32_t symbol_table = read_u32(p + 8);
  const std::uint32_t symbol_count = read_u32(p + 12);
  o.optional_size = read_u16(p + 16);
  const std::byte* s = p + 20;
  // The name field is 8 bytes wide and has no terminator when a name fills it, so the length is
  // capped at 8.
  o.section_name = std::string(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
  o.raw_size = read_u32(s + 16);
  o.raw_offset = read_u32(s + 20);
  o.relocations_offset = read_u32(s + 24);
  o.relocations = read_u16(s + 32);
  o.characteristics = read_u32(s + 36);
  o.section.assign(file.begin() + o.raw_offset, file.begin() + o.raw_offset + o.raw_size);
  // The string table follows the last symbol record directly: with two symbols it starts 36 bytes
  // after the symbol table.
  const std::byte* strings = p + symbol_table + 18 * symbol_count;
  for (std::uint32_t i = 0; i < symbol_count; ++i) {
    const std::byte* e = p + symbol_table + 18 * i;
    coff_symbol symbol;
    // Four zero bytes mark a name longer than 8 characters; the next four then hold its offset
    // from the start of the string table. That offset counts the table's own 4-byte size field, so
    // the first string sits at offset 4.
    if (read_u32(e) == 0) {
      symbol.name = reinterpret_cast<const char*>(strings + read_u32(e + 4));
    } else {
      symbol.name = std::string(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), 8));
    }
    symbol.value = read_u32(e + 8);
    symbol.section = static_cast<std::int16_t>(read_u16(e + 12));
    symbol.storage_class = std::to_integer<std::uint8_t>(e[16]);
    symbol.aux = std::to_integer<std::uint8_t>(e[17]);
    o.symbols.push_back(symbol);
  }
  // The size field counts itself, so table start plus size must land exactly on the end of the
  // file.
  EXPECT_EQ(read_u32(strings) + std::uint64_t{symbol_table} + 18 * symbol_count, file.size())
      << "string table size must end the file";
  return o;
}

// The callback writes the container and returns the number of bytes written. The file is closed
// before it is read back, so the test sees the finished object.
bytes write_object(const fs::path& path, const bytes& container) {
  output_file out(path);
  write_attached_data_object(out, [&](output_file& o) {
    o.write(container);
    return container.size();
  });
  out.close();
  return test::read_file(path);
}

TEST(CoffObject, StructureSymbolsAndLocator) {
  test::temp_dir dir;
  // Container sizes around the 8-byte alignment of the length value.
  for (std::size_t compressed : {0u, 5u, 6u, 13u, 1000u}) {
    SCOPED_TRACE(compressed);
    // With the 3-byte magic the containers are 3, 8, 9, 16 and 1003 bytes long, which need 5, 0,
    // 7, 0 and 5 bytes of padding.
    bytes data = test::to_bytes("QOZ");
    const auto body = test::sample_content(compressed, 7);
    data.insert(data.end(), body.begin(), body.end());
    const auto file = write_object(dir / ("o" + std::to_string(compressed)), data);
    const auto o = parse_object(file);

    EXPECT_EQ(o.machine, 0x8664);
    EXPECT_EQ(o.sections, 1);
    EXPECT_EQ(o.timestamp, 0u);
    EXPECT_EQ(o.optional_size, 0);
    EXPECT_EQ(o.section_name, ".rdata");
    // Readable, 16-byte aligned, initialized data.
    EXPECT_EQ(o.characteristics, 0x40000000u | 0x00500000u | 0x40u);
    EXPECT_EQ(o.relocations, 0);
    EXPECT_EQ(o.relocations_offset, 0u);

    // Rounds the container size up to a multiple of 8: 9 bytes give 16, while 8 stays 8.
    const std::uint64_t length_at = (data.size() + 7) / 8 * 8;
    // Fatal on a mismatch, because the checks below index the section up to the footer.
    ASSERT_EQ(o.raw_size, length_at + 8 + attached_data_footer_size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), o.section.begin()));
    for (std::size_t i = data.size(); i < length_at; ++i) EXPECT_EQ(o.section[i], std::byte{0});
    // The stored length leaves out the 3-byte magic, so it equals the compressed size and not the
    // container size.
    EXPECT_EQ(read_u64(o.section.data() + length_at), compressed);
    // The footer opens with the offset of the length value from the start of the section, followed
    // by the 8-byte tag.
    EXPECT_EQ(read_u64(o.section.data() + length_at + 8), length_at);
    EXPECT_EQ(std::memcmp(o.section.data() + length_at + 16, attached_data_footer_tag, 8), 0);

    ASSERT_EQ(o.symbols.size(), 2u);
    EXPECT_EQ(o.symbols[0].name, "torvel_attached_data");
    EXPECT_EQ(o.symbols[0].value, 0u);
    EXPECT_EQ(o.symbols[1].name, "torvel_attached_data_length");
    EXPECT_EQ(o.symbols[1].value, length_at);
    for (const auto& s : o.symbols) {
      EXPECT_EQ(s.section, 1);
      EXPECT_EQ(s.storage_class, 2);  // external
      EXPECT_EQ(s.aux, 0);
    }
  }
}

TEST(CoffObject, ContainerShorterThanTheMagicIsAnError) {
  test::temp_dir dir;
  // Two bytes cannot hold the 3-byte magic. The magic with nothing behind it is accepted, as the
  // zero case above shows.
  EXPECT_THROW(write_object(dir / "o", test::to_bytes("QO")), io_error);
}

// The section as it lands in an executable: somewhere inside .rdata, among other data.
TEST(Locate, FindsTheDataInAnExecutableSection) {
  test::temp_dir dir;
  const auto payload = test::container({test::checksummed_frame(test::record_stream({{u"app.dll", "main"}}))});
  const auto object = parse_object(write_object(dir / "o", payload));

  bytes rdata = test::to_bytes("other constants TORVELAD decoy");
  rdata.resize(64, std::byte{0});  // keeps the section 16-aligned as the linker would
  rdata.insert(rdata.end(), object.section.begin(), object.section.end());
  // Nonzero bytes after the footer mean that the footer does not end the section, so it has to be
  // searched for.
  rdata.resize(rdata.size() + 40, std::byte{0x11});
  const auto image = test::make_pe({.rdata = rdata});

  const auto found = locate_attached_data(image);
  EXPECT_TRUE(found.length_known);
  EXPECT_EQ(found.where, "section '.rdata' of the executable");
  // The four-iterator form also compares lengths, so a container running into the padding or the
  // footer fails.
  EXPECT_TRUE(std::equal(found.container.begin(), found.container.end(), payload.begin(), payload.end()));

  // Without a locator the data is found by its header and a frame magic.
  bytes bare(32, std::byte{0});
  bare.insert(bare.end(), payload.begin(), payload.end());
  const auto by_magic = locate_attached_data(test::make_pe({.rdata = bare}));
  EXPECT_FALSE(by_magic.length_known);
  EXPECT_EQ(test::to_string(by_magic.container.first(payload.size())), test::to_string(payload));

  // An attached-data file is its own container; other files are refused.
  EXPECT_EQ(locate_attached_data(payload).container.size(), payload.size());
  EXPECT_THROW(locate_attached_data(test::make_pe({})), refused_error);
  EXPECT_THROW(locate_attached_data(test::to_bytes("ELF....")), refused_error);
}

// The object linked by the real MinGW-w64 linker into a stripped executable.
TEST(Locate, RealLinkedExecutable) {
#ifdef TORVEL_TEST_MINGW_DIR
  test::temp_dir dir;
  const fs::path mingw = TORVEL_TEST_MINGW_DIR;
  test::write_file(dir / "main.dll", test::read_file(mingw / "with_run_code.dll"));
  test::write_file(dir / "tree/readme.txt", "hello");
  // Runs the whole path from packing to listing, with the launcher parts taken from the MinGW
  // build directory. The status checks are fatal because the later steps need app.exe.
  const auto r = test::run_packer({"-o", (dir / "app.exe").string(), "--main", (dir / "main.dll").string(), "--add",
                                   (dir / "tree").string(), "--launcher-dir", (mingw / "link").string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto listed = test::run_packer({"--list", (dir / "app.exe").string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("main.dll"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("readme.txt"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err, "");  // found by the locator, nothing trailing
  // The symbols are gone from the stripped image; the data sits in its read-only data.
  mapped_file exe(dir / "app.exe");
  const auto found = locate_attached_data(exe.bytes());
  EXPECT_TRUE(found.length_known);
  EXPECT_EQ(found.where, "section '.rdata' of the executable");
#else
  GTEST_SKIP() << "no MinGW-w64 cross compiler";
#endif
}

}  // namespace
}  // namespace torvel
