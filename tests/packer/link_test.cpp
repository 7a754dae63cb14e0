// Linking through the launcher's link inputs, with a stand-in linker that records its
// arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "packer/errors.h"
#include "packer/link.h"
#include "packer/pack.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

namespace fs = std::filesystem;
using test::temp_dir;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds a complete launcher folder, inputs and options for each test, so a test needs to break
// only the one piece it is about.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in linker: logs its arguments, then does what the file "mode" says.
    const auto script = dir / "launcher/fake linker.sh";
    // The script relies on the argument order: $2 is the output after -o, and $3 is the object. It
    // empties its log first, so the log shows one run only. "fail" leaves a partial output before
    // exiting with 3; "nothing" reports success without writing a file.
    test::write_file(script, "#!/bin/sh\n"
                             "log='" + (dir / "args.txt").string() + "'\n"
                             ": > \"$log\"\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n"
                             "case $(cat '" + (dir / "mode").string() + "') in\n"
                             "  fail) echo 'half' > \"$2\"; echo 'fake linker: undefined reference' >&2; exit 3 ;;\n"
                             "  nothing) exit 0 ;;\n"
                             "esac\n"
                             "cp \"$3\" \"$2\"\n");
    // Without the execute permission the script could not be started.
    fs::permissions(script, fs::perms::owner_all);
    set_mode("ok");
    // Only the first line is the linker's path. The space in it checks that the path is not split
    // into words.
    test::write_file(dir / "launcher/linker.txt", script.string() + "\nignored second line\n");
    // Covers @DIR@ at the start and in the middle of a line, a blank line that must give no
    // argument, and a CRLF ending whose \r must not reach the linker.
    test::write_file(dir / "launcher/link.rsp", "-s\n@DIR@/torvel_resources.o\n\n-L@DIR@\n-ltorvel_launcher\r\n");
    test::write_file(dir / "work/app.dll", test::to_string(test::make_pe({})));
    test::write_file(dir / "work/data.txt", "data");
    options.output = dir / "out/app.exe";
    fs::create_directories(dir / "out");
    options.main = {dir / "work/app.dll", std::nullopt};
    options.adds = {{dir / "work/data.txt", std::nullopt}};
    options.launcher_dir = dir / "launcher";
    options.compression = {.level = 3, .threads = 1};
  }
  // The script reads this file when it runs, so a test can change the mode between runs.
  void set_mode(const char* mode) { test::write_file(dir / "mode", mode); }
  pack_result run() {
    return pack(options, [](const std::string&) {});
  }
  temp_dir dir;
  pack_options options;
};

TEST_F(Link, RunsTheLinkerWithObjectAndArgumentsThenRenames) {
  const auto result = run();
  const auto args = lines_of(dir / "args.txt");
  const std::string launcher = (dir / "launcher").string();
  // Seven is -o, the output and the object, plus the four arguments from link.rsp. The check is
  // fatal because the lines below index the list.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "-o");
  // The linker writes into a temporary folder within out, which keeps the final rename inside one
  // directory tree.
  EXPECT_EQ(fs::path(args[1]).parent_path().parent_path(), dir / "out");  // a temporary beside the output
  EXPECT_NE(fs::path(args[1]), options.output);
  EXPECT_EQ(fs::path(args[2]).extension(), ".o");
  EXPECT_EQ(fs::path(args[2]).parent_path(), fs::path(args[1]).parent_path());
  EXPECT_EQ(args[3], "-s");
  EXPECT_EQ(args[4], launcher + "/torvel_resources.o");
  EXPECT_EQ(args[5], "-L" + launcher);
  EXPECT_EQ(args[6], "-ltorvel_launcher");

  // The linker's output is the renamed executable; here it is a copy of the object.
  const auto exe = test::read_file(options.output);
  EXPECT_EQ(exe.size(), result.output_bytes);
  // Joins the bytes low byte first, so the file must begin with 0x64, 0x86.
  EXPECT_EQ(std::to_integer<int>(exe[0]) | (std::to_integer<int>(exe[1]) << 8), 0x8664);
  // Nothing else stays behind.
  EXPECT_EQ(fs::directory_iterator(dir / "out")->path(), options.output);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

TEST_F(Link, FailuresLeaveNoOutput) {
  // An existing output shows that a failed run neither replaces nor deletes it.
  test::write_file(options.output, "previous build");
  // The second mode proves that exit status 0 is not enough: the output file must exist as well.
  for (const char* mode : {"fail", "nothing"}) {
    SCOPED_TRACE(mode);
    set_mode(mode);
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const io_error& e) {
      EXPECT_NE(std::string(e.what()).find("linker"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::to_string(test::read_file(options.output)), "previous build");
    // The count of one means that the temporary folder is removed on failure too, along with the
    // half-written file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
  }
}

TEST_F(Link, MissingLinkInputsAreReportedBeforeCompressing) {
  fs::remove(dir / "launcher/link.rsp");
  try {
    run();
    ADD_FAILURE() << "no error";
  } catch (const io_error& e) {
    EXPECT_NE(std::string(e.what()).find("link.rsp"), std::string::npos) << e.what();
  }
  // The script creates its log as soon as it starts, so a missing log means that the linker was
  // not run.
  EXPECT_FALSE(fs::exists(dir / "args.txt"));
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST_F(Link, ALinkerThatCannotStartIsAnError) {
  // The path has no newline after it and names no file, so the failure comes from starting the
  // linker, not from its exit status.
  test::write_file(dir / "launcher/linker.txt", (dir / "no such linker").string());
  EXPECT_THROW(run(), io_error);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(LinkInputs, DefaultDirectoryIsBesideTheProgram) {
  // On Linux this link names the running test program. For a program at /opt/x/bin/tool the
  // expected folder is /opt/x/lib/torvel.
  const auto self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(default_launcher_dir(), (self.parent_path().parent_path() / "lib/torvel").lexically_normal());
}

}  // namespace
}  // namespace torvel
