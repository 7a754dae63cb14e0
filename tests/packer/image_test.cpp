// The executable that torvel-pack writes from the launcher image inside it: the layout of the
// appended section, the header fields, the locator, the subsystem, that no other program
// runs, refused launcher images, and the dependency file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    if (i >= checksum_offset && i < checksum_offset + 4) continue;
    std::uint32_t word = std::to_integer<std::uint32_t>(file[i]);
    if (i + 1 < file.size()) word |= std::to_integer<std::uint32_t>(file[i + 1]) << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint32_t>(sum + file.size());
}

struct packed_image {
  test::bytes file;
  pe_image image;
  std::uint32_t opt32(std::uint64_t field) const { return read_u32(file.data() + image.optional_offset + field); }
  std::uint16_t opt16(std::uint64_t field) const { return read_u16(file.data() + image.optional_offset + field); }
};

packed_image read_image(const fs::path& path) {
  packed_image p{test::read_file(path), {}};
  std::string why;
  auto image = parse_pe(p.file, why);
  if (!image) throw std::runtime_error("not a PE file: " + why);
  p.image = *image;
  return p;
}

class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "in/app.dll", test::to_string(test::make_pe({})));
    test::write_file(dir / "in/tree/readme.txt", "hello");
    test::write_file(dir / "in/tree/bin/tool.dll", test::to_string(test::sample_content(300000, 4)));
  }
  std::string in(const char* name) const { return (dir / "in" / name).string(); }
  std::string path(const char* name) const { return (dir / name).string(); }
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

  ASSERT_EQ(sections.size(), launcher.sections.size() + 1);
  const pe_section& data = sections.back();
  EXPECT_EQ(data.name, ".torvel");
  EXPECT_EQ(data.characteristics, pe_section_initialized_data | pe_section_read);
  EXPECT_EQ(data.raw_offset % 4096, 0u);
  EXPECT_EQ(data.virtual_address % 4096, 0u);
  EXPECT_EQ(data.raw_size % 4096, 0u);
  EXPECT_EQ(std::uint64_t{data.raw_offset} + data.raw_size, packed.file.size()) << "nothing after the data";
  const pe_section& before = sections[sections.size() - 2];
  EXPECT_GE(data.virtual_address, before.virtual_address + std::max(before.virtual_size, before.raw_size));
  EXPECT_EQ(packed.opt32(pe_opt_size_of_image), (data.virtual_address + data.virtual_size + 4095) / 4096 * 4096);
  EXPECT_EQ(packed.opt32(pe_opt_size_of_initialized_data),
            read_u32(launcher_file.data() + launcher.optional_offset + pe_opt_size_of_initialized_data) + data.raw_size);
  EXPECT_EQ(packed.opt16(pe_opt_subsystem), pe_subsystem_gui);
  EXPECT_EQ(packed.opt32(pe_opt_checksum), plain_checksum(packed.file, packed.image.optional_offset + pe_opt_checksum));
  EXPECT_NE(packed.opt32(pe_opt_checksum), 0u);

  // The locator holds the section's address and the compressed input's length.
  const std::string text = test::to_string(packed.file);
  const auto at = text.find(std::string(attached_data_locator_tag, sizeof attached_data_locator_tag));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(read_u64(packed.file.data() + at + attached_data_locator_rva_offset), data.virtual_address);
  EXPECT_EQ(read_u64(packed.file.data() + at + attached_data_locator_length_offset),
            data.virtual_size - attached_data_magic_size);
  EXPECT_EQ(text.compare(data.raw_offset, 3, "QOZ"), 0);

  // Everything else of the launcher is there unchanged.
  test::bytes expected(launcher_file);
  test::bytes actual(packed.file.begin(), packed.file.begin() + static_cast<std::ptrdiff_t>(launcher_file.size()));
  const std::uint64_t opt = launcher.optional_offset;
  for (std::uint64_t field : {pe_opt_size_of_initialized_data, pe_opt_size_of_image, pe_opt_checksum}) {
    std::memset(expected.data() + opt + field, 0, 4);
    std::memset(actual.data() + opt + field, 0, 4);
  }
  std::memset(actual.data() + launcher.coff_offset + 2, 0, 2);  // section count
  std::memset(expected.data() + launcher.coff_offset + 2, 0, 2);
  std::memset(actual.data() + at + attached_data_locator_rva_offset, 0, 16);
  const std::uint64_t new_header = launcher.section_table_offset + pe_section_header_size * launcher.sections.size();
  std::memset(actual.data() + new_header, 0, pe_section_header_size);
  EXPECT_TRUE(expected == actual) << "the launcher's bytes changed beyond the fields the packer writes";

  const auto listed = run_packer({"--verify", path("app.exe")});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("OK: 3 records"), std::string::npos) << listed.out;
}

TEST_F(Image, ConsoleChangesTheSubsystemOnly) {
  pack("gui.exe");
  pack("console.exe", {"--console"});
  auto gui = read_image(path("gui.exe"));
  auto console = read_image(path("console.exe"));
  EXPECT_EQ(console.opt16(pe_opt_subsystem), pe_subsystem_console);
  EXPECT_EQ(console.opt32(pe_opt_checksum), plain_checksum(console.file, console.image.optional_offset + pe_opt_checksum));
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
  const auto r = run_packer({"-o", path("app.exe"), "--main", in("app.dll"), "--add", in("tree"), "--quiet"},
                            test::run_options{.wrapper = {"strace", "-f", "-qq", "-e", "trace=execve", "-o",
                                                          log.string()}});
  if (r.status != 0 && r.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace is not allowed: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(path("app.exe")));
  std::ifstream in(log);
  std::vector<std::string> started;
  for (std::string line; std::getline(in, line);) {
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
  untagged[untagged.find(std::string(attached_data_locator_tag, sizeof attached_data_locator_tag))] = 'X';
  test::write_file(dir / "untagged.exe", untagged);
  pack("packed.exe");
  struct refusal {
    const char* image;
    const char* message;
  };
  const refusal cases[] = {
      {"trailing.exe", "carries data after its last section"},
      {"untagged.exe", "carries no attached-data locator"},
      {"packed.exe", "already carries attached data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const auto r = run_packer({"-o", path("out.exe"), "--main", in("app.dll"), "--launcher-image", path(c.image)});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.exe")));
  }
  // The same image given explicitly writes the same executable as the one inside.
  pack("explicit.exe", {"--launcher-image", path("launcher.exe")});
  EXPECT_TRUE(test::read_file(path("explicit.exe")) == test::read_file(path("packed.exe")));
}

TEST_F(Image, DependencyFileListsEveryFileAndFolderRead) {
  test::write_file(dir / "in/tree/with space/a#b$c.txt", "x");
  pack("app.exe", {"--depfile", path("app.exe.d"), "--add", in("tree") + "=named"});
  std::ifstream in(path("app.exe.d"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string depfile = text.str();
  const std::string root = fs::absolute(dir.path()).lexically_normal().string();
  EXPECT_TRUE(depfile.starts_with(root + "/app.exe: \\\n")) << depfile;
  for (const std::string& entry :
       {root + "/in/app.dll", root + "/in/tree/readme.txt", root + "/in/tree/bin/tool.dll", root + "/in/tree",
        root + "/in/tree/bin", root + "/in/tree/with\\ space", root + "/in/tree/with\\ space/a\\#b$$c.txt"}) {
    EXPECT_TRUE(depfile.find("  " + entry + " \\\n") != std::string::npos ||
                depfile.ends_with("  " + entry + "\n"))
        << entry << "\n" << depfile;
  }
}

}  // namespace
}  // namespace torvel
