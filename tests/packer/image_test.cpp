// The executable that torvel-pack writes from the launcher image inside it: the layout of the
// appended section, the header fields, the locator, the subsystem, that no other program
// runs, refused launcher images, and the dependency file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "packer/launcher_image.h"
#include "packer/pe_image.h"
#include "payload/attached_data_format.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

namespace fs = std::filesystem;
using test::run_packer;
using test::temp_dir;

// The PE checksum computed plainly over the whole file in memory.
std::uint32_t plain_checksum(const test::bytes& file, std::uint64_t checksum_offset) {
  // Adds the file up as little-endian 16-bit words, leaving out the four bytes of the checksum
  // field, so the result can be compared with a file that already carries its checksum. The field
  // offset must be even, since the loop steps by two.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    if (i >= checksum_offset && i < checksum_offset + 4) continue;
    std::uint32_t word = std::to_integer<std::uint32_t>(file[i]);
    // An odd last byte counts as the low half of a word whose high half is zero.
    if (i + 1 < file.size()) word |= std::to_integer<std::uint32_t>(file[i + 1]) << 8;
    sum += word;
    // Folding the carry back after each word keeps the sum within 16 bits: the worst case, 0xFFFF
    // + 0xFFFF = 0x1FFFE, folds to 0xFFFF.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint32_t>(sum + file.size());
}

// A file's bytes together with the headers parsed from them. The two accessors take a field's
// offset within the optional header, not within the file.
struct packed_image {
  test::bytes file;
  pe_image image;
  std::uint32_t opt32(std::uint64_t field) const { return read_u32(file.data() + image.optional_offset + field); }
  std::uint16_t opt16(std::uint64_t field) const { return read_u16(file.data() + image.optional_offset + field); }
};

// Throws on a file that does not parse, which ends the test at once instead of letting it read
// fields at meaningless offsets.
packed_image read_image(const fs::path& path) {
  packed_image p{test::read_file(path), {}};
  std::string why;
  auto image = parse_pe(p.file, why);
  if (!image) throw std::runtime_error("not a PE file: " + why);
  p.image = *image;
  return p;
}

// Gives each test its own temporary directory with one main DLL and a tree of two files, so a
// default pack holds three records.
class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "in/app.dll", test::to_string(test::make_pe({})));
    test::write_file(dir / "in/tree/readme.txt", "hello");
    test::write_file(dir / "in/tree/bin/tool.dll", test::to_string(test::sample_content(300000, 4)));
  }
  std::string in(const char* name) const { return (dir / "in" / name).string(); }
  std::string path(const char* name) const { return (dir / name).string(); }
  // Extra arguments go after the defaults. A failed assertion in here returns from this helper but
  // not from the calling test, which then carries on without the output file.
  void pack(const char* output, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-o", path(output), "--main", in("app.dll"), "--add", in("tree"), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_packer(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  temp_dir dir;
};

TEST_F(Image, TheDataIsTheLastSectionAndTheHeadersAgree) {
  pack("app.exe");
  const auto launcher_bytes = embedded_launcher_image();
  const test::bytes launcher_file(launcher_bytes.begin(), launcher_bytes.end());
  std::string why;
  const auto launcher = *parse_pe(launcher_file, why);
  const auto packed = read_image(path("app.exe"));
  const auto& sections = packed.image.sections;

  // Fatal, because the code below takes the last section and the one before it.
  ASSERT_EQ(sections.size(), launcher.sections.size() + 1);
  const pe_section& data = sections.back();
  EXPECT_EQ(data.name, ".torvel");
  EXPECT_EQ(data.characteristics, pe_section_initialized_data | pe_section_read);
  EXPECT_EQ(data.raw_offset % 4096, 0u);
  EXPECT_EQ(data.virtual_address % 4096, 0u);
  EXPECT_EQ(data.raw_size % 4096, 0u);
  // Widened to 64 bits so that the sum cannot wrap.
  EXPECT_EQ(std::uint64_t{data.raw_offset} + data.raw_size, packed.file.size()) << "nothing after the data";
  const pe_section& before = sections[sections.size() - 2];
  // A section's virtual size can be larger or smaller than its raw size, so the new section has to
  // start beyond whichever is greater.
  EXPECT_GE(data.virtual_address, before.virtual_address + std::max(before.virtual_size, before.raw_size));
  // The image size is the end of the last section rounded up to a page: an address of 0x20000 and
  // a virtual size of 5000 give 0x22000.
  EXPECT_EQ(packed.opt32(pe_opt_size_of_image), (data.virtual_address + data.virtual_size + 4095) / 4096 * 4096);
  // The initialized data total grows by the padded raw size, not by the virtual size.
  EXPECT_EQ(
      packed.opt32(pe_opt_size_of_initialized_data),
      read_u32(launcher_file.data() + launcher.optional_offset + pe_opt_size_of_initialized_data) + data.raw_size);
  EXPECT_EQ(packed.opt16(pe_opt_subsystem), pe_subsystem_gui);
  EXPECT_EQ(packed.opt32(pe_opt_checksum), plain_checksum(packed.file, packed.image.optional_offset + pe_opt_checksum));
  EXPECT_NE(packed.opt32(pe_opt_checksum), 0u);

  // The locator holds the section's address and the compressed input's length.
  const std::string text = test::to_string(packed.file);
  // The tag is taken with its array size, so the search does not depend on a terminator.
  const auto at = text.find(std::string(attached_data_locator_tag, sizeof attached_data_locator_tag));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(read_u64(packed.file.data() + at + attached_data_locator_rva_offset), data.virtual_address);
  // The virtual size is the container's exact length, while the raw size is padded to 4096, so the
  // length has to be derived from the virtual size.
  EXPECT_EQ(read_u64(packed.file.data() + at + attached_data_locator_length_offset),
            data.virtual_size - attached_data_magic_size);
  EXPECT_EQ(text.compare(data.raw_offset, 3, "QOZ"), 0);

  // Everything else of the launcher is there unchanged.
  test::bytes expected(launcher_file);
  // The launcher's bytes keep their file offsets, so the front of the packed file can be compared
  // with the launcher position by position.
  test::bytes actual(packed.file.begin(), packed.file.begin() + static_cast<std::ptrdiff_t>(launcher_file.size()));
  const std::uint64_t opt = launcher.optional_offset;
  // These fields differ legitimately, so they are cleared on both sides before the comparison. The
  // subsystem is not among them: a default pack has to leave it as the launcher has it.
  for (std::uint64_t field : {pe_opt_size_of_initialized_data, pe_opt_size_of_image, pe_opt_checksum}) {
    std::memset(expected.data() + opt + field, 0, 4);
    std::memset(actual.data() + opt + field, 0, 4);
  }
  std::memset(actual.data() + launcher.coff_offset + 2, 0, 2);  // section count
  std::memset(expected.data() + launcher.coff_offset + 2, 0, 2);
  // Cleared in the packed copy alone, as is the new section header below. The comparison therefore
  // also demands that the launcher holds zeros in both places: 16 bytes of locator values and one
  // unused slot after its section table.
  std::memset(actual.data() + at + attached_data_locator_rva_offset, 0, 16);
  const std::uint64_t new_header = launcher.section_table_offset + pe_section_header_size * launcher.sections.size();
  std::memset(actual.data() + new_header, 0, pe_section_header_size);
  EXPECT_TRUE(expected == actual) << "the launcher's bytes changed beyond the fields the packer writes";

  const auto listed = run_packer({"--verify", path("app.exe")});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The three records are app.dll, readme.txt and tool.dll.
  EXPECT_NE(listed.out.find("OK: 3 records"), std::string::npos) << listed.out;
}

TEST_F(Image, ConsoleChangesTheSubsystemOnly) {
  pack("gui.exe");
  pack("console.exe", {"--console"});
  auto gui = read_image(path("gui.exe"));
  auto console = read_image(path("console.exe"));
  EXPECT_EQ(console.opt16(pe_opt_subsystem), pe_subsystem_console);
  EXPECT_EQ(console.opt32(pe_opt_checksum),
            plain_checksum(console.file, console.image.optional_offset + pe_opt_checksum));
  // The checksum covers the subsystem field, so both differ between the two files. With them
  // cleared the files must be identical, which also requires that packing the same input twice
  // gives the same bytes.
  for (auto* p : {&gui, &console}) {
    std::memset(p->file.data() + p->image.optional_offset + pe_opt_subsystem, 0, 2);
    std::memset(p->file.data() + p->image.optional_offset + pe_opt_checksum, 0, 4);
  }
  EXPECT_TRUE(gui.file == console.file);
}

// The packer writes the executable itself: under strace, the only program started is
// torvel-pack.
TEST_F(Image, NoOtherProgramRunsWhilePacking) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const auto log = dir / "strace.log";
  // strace follows child processes and logs execve calls, so a program started by a child would
  // show up as well.
  const auto r =
      run_packer({"-o", path("app.exe"), "--main", in("app.dll"), "--add", in("tree"), "--quiet"},
                 test::run_options{.wrapper = {"strace", "-f", "-qq", "-e", "trace=execve", "-o", log.string()}});
  // Some environments forbid ptrace even where strace is installed. That is a skip; another
  // nonzero status is a failure of the packer.
  if (r.status != 0 && r.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace is not allowed: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(path("app.exe")));
  std::ifstream in(log);
  std::vector<std::string> started;
  for (std::string line; std::getline(in, line);) {
    // The log can also hold lines about signals or resumed calls, so just the lines that open an
    // execve call are counted.
    if (line.find("execve(") != std::string::npos) started.push_back(line);
  }
  ASSERT_EQ(started.size(), 1u) << started.back();
  EXPECT_NE(started[0].find("torvel-pack"), std::string::npos) << started[0];
}

TEST_F(Image, LauncherImagesThatCannotCarryDataAreRefused) {
  const auto launcher = embedded_launcher_image();
  test::write_file(dir / "launcher.exe", launcher);
  std::string trailing = test::to_string(launcher) + "signature";
  test::write_file(dir / "trailing.exe", trailing);
  std::string untagged = test::to_string(launcher);
  // Changing one byte of the tag is enough to hide the locator, while the rest of the image stays
  // valid.
  untagged[untagged.find(std::string(attached_data_locator_tag, sizeof attached_data_locator_tag))] = 'X';
  test::write_file(dir / "untagged.exe", untagged);
  // Header fields that point past the file or past their header.
  const auto pe = read_u32(launcher.data() + 0x3C);
  // The optional header follows the 4-byte signature and the 20-byte COFF header.
  const std::uint64_t optional = pe + 24;
  // Overwrites the low bytes of a value, little-endian, in a fresh copy of the launcher, so each
  // crafted file differs from a good image in one field.
  auto crafted = [&](const char* name, std::uint64_t at, std::uint32_t value, int bytes) {
    test::bytes image(launcher.begin(), launcher.end());
    for (int i = 0; i < bytes; ++i) image[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    test::write_file(dir / name, image);
  };
  crafted("headers.exe", optional + 60, static_cast<std::uint32_t>(launcher.size()) + 0x100000, 4);
  // The section count, raised so far that the table would run past the end of the file.
  crafted("sections.exe", pe + 6, 0xFFFF, 2);
  // The fixed part of a PE32+ optional header is 112 bytes and each directory takes 8, so 200
  // directories need 1712 bytes where 240 are declared.
  crafted("directories.exe", optional + 108, 200, 4);
  // The reverse case: the directory count stays at 16, but a header declared as 112 bytes leaves
  // no room for any of them.
  crafted("optional.exe", pe + 20, 112, 2);
  // A resource tree whose entries all lead to one directory, which a reader that follows every
  // entry visits count^2 times (about 10^10 from a section of 1 MiB): in the launcher's own
  // resource section, read when the executable gets resources of its own (--progress).
  {
    test::bytes image(launcher.begin(), launcher.end());
    std::string why;
    const auto parsed = parse_pe(image, why);
    ASSERT_TRUE(parsed.has_value()) << why;
    const std::uint32_t rva =
        read_u32(image.data() + parsed->optional_offset + pe_opt_plus_directories + 8 * pe_directory_resource);
    const pe_section* rsrc = nullptr;
    for (const auto& s : parsed->sections) {
      // Comparing the distance from the section start, after the check that it is not negative,
      // avoids an addition that could overflow.
      if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) rsrc = &s;
    }
    ASSERT_NE(rsrc, nullptr);
    const std::uint64_t at = rsrc->raw_offset + (rva - rsrc->virtual_address);
    // Fills the rest of the section: three 16-byte directory headers take 48 bytes, and each count
    // adds one 8-byte entry to two of the directories. With 4096 bytes that gives 253 entries, the
    // names directory at 2040 and the languages directory at 4080, ending exactly at 4096.
    const std::uint32_t count = static_cast<std::uint32_t>((rsrc->raw_size - (rva - rsrc->virtual_address) - 48) / 16);
    const std::uint32_t names = 16 + 8 * count, languages = names + 16 + 8 * count;
    // Offsets are relative to the start of the resource tree, as are the offsets stored inside it.
    auto put = [&](std::uint64_t offset, std::uint32_t value) {
      for (int i = 0; i < 4; ++i) image[at + offset + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    };
    for (std::uint32_t directory : {0u, names, languages}) {
      for (std::uint32_t k = 0; k < 16; k += 4) put(directory + k, 0);
      // The last four header bytes hold two 16-bit counts, named entries in the low half and ids
      // in the high half, so count has to stay below 65536. The languages directory stays empty.
      put(directory + 12, directory == languages ? 0 : count << 16);  // no named entries; count ids
    }
    // The ids rise from 1 without repeats, so the shared target is what is wrong with the tree.
    // The high bit of an entry's second value marks it as leading to a directory.
    for (std::uint32_t i = 0; i < count; ++i) {
      put(16 + 8 * i, i + 1);
      put(16 + 8 * i + 4, 0x80000000u | names);
      put(names + 16 + 8 * i, i + 1);
      put(names + 16 + 8 * i + 4, 0x80000000u | languages);
    }
    test::write_file(dir / "fan_out.exe", image);
  }
  // Serves twice: as a launcher image that already carries data, and as the reference for the
  // explicit launcher image at the end.
  pack("packed.exe");
  // The message is looked for as a part of the error output; extra holds arguments that just some
  // cases need.
  struct refusal {
    const char* image;
    std::string message;
    std::vector<std::string> extra = {};
  };
  const refusal cases[] = {
      {"trailing.exe", "carries data after its last section"},
      {"untagged.exe", "carries no attached-data locator"},
      {"packed.exe", "already carries attached data"},
      {"headers.exe",
       "SizeOfHeaders (" + std::to_string(launcher.size() + 0x100000) + ") lies past the end of the file"},
      {"sections.exe", "truncated section table"},
      {"directories.exe", "NumberOfRvaAndSizes (200) does not fit in SizeOfOptionalHeader (240 bytes)"},
      {"optional.exe", "NumberOfRvaAndSizes (16) does not fit in SizeOfOptionalHeader (112 bytes)"},
      {"fan_out.exe", "has a resource tree torvel-pack cannot read: two entries lead to the directory", {"--progress"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    std::vector<std::string> args{"-o", path("out.exe"), "--main", in("app.dll"), "--launcher-image", path(c.image)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_packer(args);
    // A refused launcher image exits with 2, whereas bad icon or version arguments exit with 1.
    // All cases share one output path, so each must leave it absent.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.exe")));
  }
  // The same image given explicitly writes the same executable as the one inside.
  pack("explicit.exe", {"--launcher-image", path("launcher.exe")});
  EXPECT_TRUE(test::read_file(path("explicit.exe")) == test::read_file(path("packed.exe")));
}

TEST_F(Image, DependencyFileListsEveryFileAndFolderRead) {
  // Space, # and $ have a meaning in makefiles. The depfile must write them as a backslash and
  // space, a backslash and #, and a doubled $.
  test::write_file(dir / "in/tree/with space/a#b$c.txt", "x");
  pack("app.exe", {"--depfile", path("app.exe.d"), "--add", in("tree") + "=named"});
  std::ifstream in(path("app.exe.d"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string depfile = text.str();
  // The depfile names absolute paths, so the expected ones are built from the normalized absolute
  // directory.
  const std::string root = fs::absolute(dir.path()).lexically_normal().string();
  EXPECT_TRUE(depfile.starts_with(root + "/app.exe: \\\n")) << depfile;
  // Folders are expected next to the files: adding or removing a file changes its folder's
  // modification time, which a build tool can notice.
  for (const std::string& entry :
       {root + "/in/app.dll", root + "/in/tree/readme.txt", root + "/in/tree/bin/tool.dll", root + "/in/tree",
        root + "/in/tree/bin", root + "/in/tree/with\\ space", root + "/in/tree/with\\ space/a\\#b$$c.txt"}) {
    // Each entry but the last is followed by a line continuation. Both endings are accepted, so
    // the test does not fix the order of the entries.
    EXPECT_TRUE(depfile.find("  " + entry + " \\\n") != std::string::npos || depfile.ends_with("  " + entry + "\n"))
        << entry << "\n"
        << depfile;
  }
}

// ---- The application's own identity ----

// A small .ico: a 16x16 32-bit bitmap and a 32x32 PNG-marked image, laid out as icon files
// usually are (directory, then the images in order).
std::string make_icon() {
  // The result is 1230 bytes: a 6-byte header, two 16-byte directory entries, a bitmap of 1128
  // bytes at offset 38 and a PNG part of 64 bytes at offset 1166.
  std::string bitmap;
  auto u32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [](std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  // The height is 32 for a 16-pixel icon because it counts the colour rows and the mask rows
  // together. These fields take 16 bytes; the 24 zeros after them complete the 40-byte header.
  u32(bitmap, 40), u32(bitmap, 16), u32(bitmap, 32), u16(bitmap, 1), u16(bitmap, 32);
  bitmap.append(24, '\0');
  for (int i = 0; i < 16 * 16; ++i) bitmap.append("\x10\x80\xF0\xFF", 4);
  // The mask has one bit per pixel, and each 16-bit row is padded to 4 bytes.
  bitmap.append(4 * 16, '\0');
  // Just the PNG signature is real; the 56 bytes behind it are filler, so the 32x32 size comes
  // from the directory entry alone.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(56, 'p');
  std::string icon;
  u16(icon, 0), u16(icon, 1), u16(icon, 2);
  std::uint32_t offset = 6 + 2 * 16;
  for (const std::string* image : {static_cast<const std::string*>(&bitmap), &png}) {
    const char side = image == &bitmap ? 16 : 32;
    icon.push_back(side), icon.push_back(side), icon.push_back(0), icon.push_back(0);
    u16(icon, 1), u16(icon, 32), u32(icon, static_cast<std::uint32_t>(image->size())), u32(icon, offset);
    // Moves on by the size of the image just listed, so the offsets match the order in which the
    // images are appended.
    offset += static_cast<std::uint32_t>(image->size());
  }
  return icon + bitmap + png;
}

// Standard output of a shell command, or nullopt when it fails.
std::optional<std::string> command_output(const std::string& command) {
  // The command goes through the shell, so callers quote their paths. Standard error is not
  // captured.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // The exit status is known only after the pipe is closed; on failure the output already read is
  // dropped.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string utf16(std::u16string_view text) {
  // Writes each code unit low byte first, the form in which version resources store text, so the
  // result can be searched for in raw bytes.
  std::string out;
  for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF)), out.push_back(static_cast<char>(c >> 8));
  return out;
}

TEST_F(Image, IconAndVersionInformationReadBackWithWrestool) {
  if (!command_output("wrestool --version >/dev/null 2>&1")) GTEST_SKIP() << "icoutils is not installed";
  const std::string icon = make_icon();
  test::write_file(dir / "app.ico", icon);
  pack("app.exe",
       {"--icon", path("app.ico"), "--version-info", "ProductName=Prüf App", "--version-info", "FileVersion=1.2.3.4",
        "--version-info", "ProductVersion=5.6.7.8-beta", "--version-info", "CompanyName=Example Ltd"});
  test::write_file(dir / "launcher.exe", embedded_launcher_image());

  const auto list = command_output("wrestool -l '" + path("app.exe") + "'");
  ASSERT_TRUE(list);
  // Resource types 3, 14, 16 and 24 are icon images, icon groups, version information and the
  // manifest. The two images of the test icon must be numbered 1 and 2.
  for (const char* entry :
       {"--type=3 --name=1 --language=0 ", "--type=3 --name=2 --language=0 ", "--type=14 --name=1 --language=0 ",
        "--type=16 --name=1 --language=0 ", "--type=24 --name=1 --language=0 "}) {
    EXPECT_NE(list->find(entry), std::string::npos) << entry << "\n" << *list;
  }
  EXPECT_EQ(list->find("--type=3 --name=3 "), std::string::npos) << "the launcher's icons are gone\n" << *list;

  // The icon comes back as it was given (wrestool writes the group and its images as an .ico).
  const auto extracted = command_output("wrestool -x --type=14 '" + path("app.exe") + "'");
  ASSERT_TRUE(extracted);
  // Compares as many bytes as the icon has, headers and offsets included, so it relies on
  // make_icon storing its images in directory order.
  EXPECT_EQ(extracted->substr(0, icon.size()), icon);

  // The manifest is the launcher's.
  const auto manifest = command_output("wrestool -x --raw --type=24 '" + path("app.exe") + "'");
  const auto launcher_manifest = command_output("wrestool -x --raw --type=24 '" + path("launcher.exe") + "'");
  ASSERT_TRUE(manifest && launcher_manifest);
  EXPECT_EQ(*manifest, *launcher_manifest);
  EXPECT_NE(manifest->find("asInvoker"), std::string::npos);

  // VS_VERSIONINFO: the fixed versions after the 6-byte header and the padded key, then the strings.
  const auto version = command_output("wrestool -x --raw --type=16 '" + path("app.exe") + "'");
  ASSERT_TRUE(version);
  // The 6-byte header and the 32-byte terminated key end at 38, which is padded to 40; the fixed
  // block of 52 bytes then ends at 92. The reads below stay within that.
  ASSERT_GT(version->size(), 92u);
  const auto* v = reinterpret_cast<const std::byte*>(version->data());
  EXPECT_EQ(read_u16(v), version->size());
  EXPECT_EQ(version->compare(6, 32, utf16(u"VS_VERSION_INFO") + std::string(2, '\0')), 0);
  EXPECT_EQ(read_u32(v + 40), 0xFEEF04BDu);
  // Each 32-bit value holds two version parts, the first in the high half: 1.2 becomes 0x00010002
  // and 3.4 becomes 0x00030004.
  EXPECT_EQ(read_u32(v + 48), 0x00010002u);  // FileVersion 1.2.3.4
  EXPECT_EQ(read_u32(v + 52), 0x00030004u);
  EXPECT_EQ(read_u32(v + 56), 0u);  // "5.6.7.8-beta" is not of the form a.b.c.d
  EXPECT_EQ(read_u32(v + 60), 0u);
  // The product version that left the numeric fields at zero must still appear in full as a
  // string.
  for (std::u16string_view text : {std::u16string_view(u"StringFileInfo"), std::u16string_view(u"040904B0"),
                                   std::u16string_view(u"Prüf App"), std::u16string_view(u"5.6.7.8-beta"),
                                   std::u16string_view(u"Example Ltd"), std::u16string_view(u"Translation")}) {
    EXPECT_NE(version->find(utf16(text)), std::string::npos);
  }
  // Giving the executable its own resources must leave the attached data readable.
  const auto verified = run_packer({"--verify", path("app.exe")});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

// --list shows what a user checks in the file's properties: subsystem, icon sizes, version
// strings (the launcher's icon when none was given; no lines for an attached-data file).
TEST_F(Image, ListShowsTheSubsystemTheIconAndTheVersionStrings) {
  test::write_file(dir / "app.ico", make_icon());
  pack("app.exe", {"--console", "--icon", path("app.ico"), "--version-info", "ProductName=Prüf App", "--version-info",
                   "FileVersion=1.2.3.4"});
  pack("plain.exe");
  // Writes the container without an executable around it, so there are no headers to take a
  // subsystem, icon or version from.
  const auto r = run_packer({"-o", path("data.qoz"), "--payload-only", "--main", in("app.dll"), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto app = run_packer({"--list", path("app.exe")});
  ASSERT_EQ(app.status, 0) << app.err;
  // Searched for as one piece, so the order of the lines and the order of the version strings as
  // given are checked too.
  EXPECT_NE(app.out.find("subsystem: console (3)\nicon: 16x16, 32x32\nversion: ProductName=Prüf App\n"
                         "version: FileVersion=1.2.3.4\n"),
            std::string::npos)
      << app.out;
  const auto plain = run_packer({"--list", path("plain.exe")});
  EXPECT_NE(plain.out.find("subsystem: GUI (2)\nicon: 16x16, 32x32, 48x48, 64x64, 128x128, 256x256\n"),
            std::string::npos)
      << plain.out;
  EXPECT_EQ(plain.out.find("version:"), std::string::npos) << plain.out;
  const auto data = run_packer({"--list", path("data.qoz")});
  EXPECT_EQ(data.out.find("subsystem:"), std::string::npos) << data.out;
}

TEST_F(Image, BadIconsAndVersionInformationAreRefusedBeforeAnythingIsWritten) {
  const std::string good = make_icon();
  std::string outside = good;
  // The first entry starts at 6 and its offset field lies 12 bytes in. Changing the low byte turns
  // offset 38 into 127, and 127 + 1128 = 1255 exceeds the 1230 bytes of the file.
  outside[6 + 12] = '\x7F';  // the first image's offset points past the end
  std::string neither = good;
  // Byte 38 is the first byte of the bitmap. With its header size no longer 40 and no PNG
  // signature there either, the image has no known form.
  neither[6 + 2 * 16] = 'X';  // the bitmap header's size field
  std::string no_images = good.substr(0, 4) + std::string(2, '\0');
  test::write_file(dir / "text.ico", "hello, not an icon");
  test::write_file(dir / "outside.ico", outside);
  test::write_file(dir / "neither.ico", neither);
  test::write_file(dir / "none.ico", no_images);
  // Twenty bytes hold the 6-byte header and 14 of the 16 bytes of the first directory entry,
  // although the header announces two.
  test::write_file(dir / "cut.ico", good.substr(0, 20));
  struct refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const refusal cases[] = {
      {{"--icon", path("text.ico")}, "refused icon '" + path("text.ico") + "': not a valid .ico file (no icon header)"},
      {{"--icon", path("outside.ico")}, "image 1 lies outside the file"},
      {{"--icon", path("neither.ico")}, "image 1 is neither a PNG nor a bitmap"},
      {{"--icon", path("none.ico")}, "(no images)"},
      {{"--icon", path("cut.ico")}, "the image directory is cut short"},
      {{"--icon", path("missing.ico")}, "refused icon '" + path("missing.ico") + "': no such file"},
      {{"--version-info", "Product=x"}, "'Product' is not one of CompanyName"},
      {{"--version-info", "ProductName"}, "give KEY=VALUE"},
      {{"--version-info", "ProductName=a", "--version-info", "ProductName=b"}, "ProductName is given twice"},
  };
  // The output gets an empty folder of its own, so the check below catches any leftover file there
  // and not just app.exe.
  fs::create_directories(dir / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"-o", (dir / "out/app.exe").string(), "--main", in("app.dll")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_packer(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

}  // namespace
}  // namespace torvel
