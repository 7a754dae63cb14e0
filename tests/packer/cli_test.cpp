// torvel-pack end to end: exit status, messages, and what is (not) written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "payload/attached_data_format.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

namespace fs = std::filesystem;
using test::run_packer;
using test::temp_dir;

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "in/app.dll", test::to_string(test::make_pe({})));
    test::write_file(dir / "in/tree/readme.txt", "hello");
    test::write_file(dir / "in/tree/bin/tool.dll", test::to_string(test::sample_content(200000, 9)));
    test::write_file(dir / "in/exe.dll", test::to_string(test::make_pe({.dll = false})));
    fs::create_directories(dir / "out");
  }
  std::string in(const char* name) const { return (dir / "in" / name).string(); }
  std::string out(const char* name) const { return (dir / "out" / name).string(); }
  temp_dir dir;
};

TEST_F(Cli, RefusalsAndFailures) {
  const std::string o = out("app.exe");
  struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string message;
    std::uint64_t file_size_limit = 0;
  };
  test::write_file(dir / "in/con.txt", "x");
  test::write_file(dir / "in/other/README.TXT", "y");
  test::write_file(dir / "in/big.bin", test::to_string(test::sample_content(400000, 3)));
  test::write_file(dir / "not-a-payload", "hello");
  const cli_case cases[] = {
      {{}, 1, "no output file"},
      {{"-o", o}, 1, "no main library"},
      {{"-o", o, "--main", in("app.dll"), "--bogus"}, 1, "--bogus"},
      {{"-o", o, "--main", in("app.dll"), "--level", "0"}, 1, "--level"},
      {{"-o", o, "--main", in("app.dll"), "--threads", "0"}, 1, "--threads"},
      {{"-o", o, "--attach-payload", in("app.dll"), "--main", in("app.dll")}, 1, "--attach-payload takes no"},
      {{"-o", o, "--payload-only", "--console", "--main", in("app.dll")}, 1, "--payload-only writes no executable"},
      {{"--version", "-o", o}, 1, "--version takes nothing else"},
      {{"-o", o, "--list", o}, 1, "--list and --verify take only"},
      {{"-o", o, "--main", in("missing.dll")}, 1, "no such file"},
      {{"-o", o, "--main", in("exe.dll")}, 1, "executable, not a DLL"},
      {{"-o", o, "--main", in("tree/readme.txt")}, 1, "not a Windows PE file"},
      {{"-o", o, "--main", in("app.dll"), "--add", in("con.txt")}, 1, "reserved device name 'con.txt'"},
      {{"-o", o, "--main", in("app.dll"), "--add", in("tree/readme.txt") + "=../up.txt"}, 1, "'.' or '..'"},
      {{"-o", o, "--main", in("app.dll"), "--add", in("tree/readme.txt") + "=C:/x.txt"}, 1, "drive-qualified"},
      {{"-o", o, "--main", in("app.dll"), "--add", in("tree/readme.txt") + "=ab:c"}, 1, "contains ':'"},
      {{"-o", o, "--main", in("app.dll"), "--add", in("tree"), "--add", in("other")}, 1, "same file on Windows"},
      {{"-o", o, "--main", in("app.dll"), "--launcher-image", in("app.dll")},
       2,
       "the launcher image '" + in("app.dll") + "' is not a 64-bit x86-64 executable"},
      {{"-o", o, "--main", in("app.dll"), "--launcher-image", in("tree/readme.txt")}, 2, "is not a Windows executable"},
      {{"-o", (dir / "no/such/dir/app.exe").string(), "--main", in("app.dll")},
       1,
       "its folder '" + (dir / "no/such/dir").string() + "' does not exist; create it first"},
      {{"-o", "nodir/a.exe", "--main", in("missing.dll")}, 1, "its folder 'nodir' does not exist"},
      {{"-o", in("tree/readme.txt") + "/a.exe", "--main", in("app.dll")}, 1, "is not a folder"},
      {{"-o", out("full.qoz"), "--payload-only", "--level", "1", "--main", in("app.dll"), "--add", in("big.bin")},
       2,
       "cannot write",
       100000},
      {{"--list", in("missing.exe")}, 2, "cannot read"},
      {{"--verify", (dir / "not-a-payload").string()}, 1, "neither an executable nor an attached-data file"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto r = run_packer(c.args, c.file_size_limit);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "out")) << "something was written";
  }
}

// What torvel-pack reads is never written over, and a refused or failed run leaves nothing:
// every file in the folder is as it was, and no other file is there.
TEST_F(Cli, NothingReadIsWrittenOverAndNothingIsLeftOnRefusal) {
  fs::create_hard_link(dir / "in/app.dll", dir / "in/hard-link.exe");
  fs::create_directories(dir / "in/depfile-folder.d");
  const std::string long_value(40000, 'x');
  struct refusal {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string main = in("app.dll");
  const refusal cases[] = {
      {{"-o", in("app.dll"), "--main", main}, 1, "refused output '" + main + "': it is the input '" + main + "'"},
      {{"-o", in("hard-link.exe"), "--main", main}, 1, "refused output '" + in("hard-link.exe") + "': it is the input"},
      {{"-o", in("tree/readme.txt"), "--main", main, "--add", in("tree/readme.txt")}, 1, "it is the input"},
      {{"-o", in("tree/readme.txt"), "--main", main, "--add", in("tree/readme.txt") + "=x.txt"}, 1, "it is the input"},
      {{"-o", in("tree/bin/tool.dll"), "--main", main, "--add", in("tree/bin/tool.dll")}, 1, "it is the input"},
      // In an added folder, only an executable torvel-pack wrote is left out: another file there
      // is the application's, which writing would replace and leave out of the pack.
      {{"-o", in("tree/bin/tool.dll"), "--main", main, "--add", in("tree")},
       1,
       "refused output '" + in("tree/bin/tool.dll") + "': it is '" + in("tree/bin/tool.dll") +
           "' of an added folder, which is not an executable torvel-pack wrote"},
      {{"-o", out("a.exe"), "--main", main, "--depfile", in("tree/readme.txt"), "--add", in("tree")},
       1,
       "refused dependency file '" + in("tree/readme.txt") + "': it is the input"},
      {{"-o", in("tree/readme.txt"), "--attach-payload", in("tree/readme.txt")}, 1, "it is the input"},
      {{"-o", out("con.exe"), "--main", main}, 1, "'con.exe' is a device name on Windows"},
      {{"-o", out("NUL"), "--main", main}, 1, "'NUL' is a device name on Windows"},
      {{"-o", out("com1.txt"), "--main", main}, 1, "'com1.txt' is a device name on Windows"},
      {{"-o", out("LPT3 .exe"), "--main", main}, 1, "is a device name on Windows"},
      {{"-o", out("a.exe"), "--main", main, "--depfile", out("aux.d")},
       1,
       "refused dependency file '" + out("aux.d") + "': 'aux.d' is a device name"},
      {{"-o", out("a.exe"), "--main", main, "--depfile", (dir / "no/such/a.d").string()},
       2,
       "cannot write the dependency file '" + (dir / "no/such/a.d").string() + "'"},
      {{"-o", out("a.exe"), "--main", main, "--depfile", in("depfile-folder.d")}, 1, "it is a folder"},
      {{"-o", out("a.exe"), "--main", main, "--depfile", out("a.exe")}, 1, "refused dependency file"},
      {{"-o", out("a.exe"), "--main", main, "--version-info", "ProductName=" + long_value},
       1,
       "refused --version-info ProductName: its value is 40000 UTF-16 units"},
      {{"-o", out("a.exe"), "--main", main, "--version-info", "Comments=" + std::string(12000, 'c'), "--version-info",
        "LegalCopyright=" + std::string(12000, 'l'), "--version-info", "SpecialBuild=" + std::string(12001, 's')},
       1,
       "refused --version-info SpecialBuild: its value is 12001 UTF-16 units, and the version information would "
       "take 72324 bytes, more than its limit of 65535 (its lengths are 16-bit)"},
  };
  std::map<fs::path, test::bytes> before;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) before[e.path()] = test::read_file(e.path());
  }
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a.substr(0, 80) + " ";
    SCOPED_TRACE(line);
    const auto r = run_packer(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    std::map<fs::path, test::bytes> after;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) after[e.path()] = test::read_file(e.path());
    }
    EXPECT_TRUE(after == before) << "a file was written, changed or left behind";
    EXPECT_TRUE(fs::is_directory(dir / "in/depfile-folder.d"));
  }
}

// The output inside a folder that is added is left out of what is added, once, said on
// standard error (not with --quiet), so that the next build does not carry the last one.
TEST_F(Cli, TheOutputInsideAnAddedFolderIsLeftOut) {
  const std::string output = in("tree/bin/app.exe");
  for (int build = 0; build < 2; ++build) {
    const auto r = run_packer({"-o", output, "--main", in("app.dll"), "--add", in("tree")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string note = "left out '" + output + "' from its added folder: it is the output";
    EXPECT_EQ(r.err.find(note), build == 0 ? std::string::npos : r.err.find("left out")) << r.err;
    if (build == 1) {
      EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(note), r.err.rfind(note)) << "said once\n" << r.err;
    }
    const auto listed = run_packer({"--list", output});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("app.exe"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("3 records"), std::string::npos) << listed.out;
  }
  const auto quiet = run_packer({"-o", output, "--main", in("app.dll"), "--add", in("tree"), "--quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// The folder specs: each is refused before anything is written, naming the rule, or written
// into the locator as given (--list shows it, --verify accepts it).
TEST_F(Cli, FolderSpecsAreCheckedAndWritten) {
  const std::string o = out("app.exe");
  struct spec_case {
    std::string option, spec;
    std::string refusal;  // empty: accepted
  };
  const spec_case cases[] = {
      {"--unpack-dir", "chosen", "it is not a full path"},
      {"--unpack-dir", ".", "it is not a full path"},
      {"--unpack-dir", "C:", "it is not a full path"},
      {"--unpack-dir", "{TEMP}\\..\\x", "'.' or '..' part"},
      {"--unpack-dir", "C:\\a\\.\\b", "'.' or '..' part"},
      {"--unpack-dir", "{NOWHERE}\\x", "it is not a full path"},
      {"--unpack-dir", "{TEMP}\\{NOWHERE}", "unknown or only allowed at its start"},
      {"--unpack-dir", "C:\\a\\{TEMP}", "unknown or only allowed at its start"},
      {"--unpack-dir", "{TEMP}\\run-{PID}", "changes from run to run"},
      {"--unpack-dir", "{TEMP}\\{RANDOM}", "changes from run to run"},
      {"--unpack-dir", "{TEMP}\\{open", "not closed"},
      {"--unpack-dir", "{TEMP}\\x}", "closes no token"},
      {"--unpack-dir", "{TEMP}x", "not followed by '\\'"},
      {"--unpack-dir", "C:\\a\\", "ends with '\\'"},
      {"--unpack-dir", "C:\\a\\\\b", "empty part"},
      {"--unpack-dir", "C:/a", "uses '/'"},
      {"--unpack-dir", "C:\\" + std::string(300, 'a'), "longer than 255"},
      {"--unpack-dir", "", "it is empty"},
      {"--cache-dir", "D:\\", "a drive's root can't be the cache root"},
      {"--unpack-dir", "{TEMP}\\runs.", "ends with '.' or ' '"},
      {"--cache-dir", "{CACHE_DIR}\\Co.", "ends with '.' or ' '"},
      {"--unpack-dir", "C:\\runs \\x", "ends with '.' or ' '"},
      {"--unpack-dir", "\\\\server.\\share", "ends with '.' or ' '"},
      {"--unpack-dir", "C:\\", ""},
      {"--unpack-dir", "{TEMP}", ""},
      {"--unpack-dir", "{program_dir}\\run files\\{PROGRAM_BASE}", ""},
      {"--unpack-dir", "{TEMP}\\...runs\\ x.y", ""},
      {"--unpack-dir", "\\\\server\\share\\apps", ""},
      {"--unpack-dir", "{HOME}\\Apps\\Caf\xc3\xa9", ""},
      {"--cache-dir", "{CACHE_DIR}\\Company\\App", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.spec);
    std::vector<std::string> args = {"-o", o, "--main", in("app.dll"), c.option, c.spec};
    if (c.option == "--cache-dir") args.push_back("--cache");
    const auto r = run_packer(args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("refused " + c.option + " '" + c.spec + "': "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_TRUE(fs::is_empty(dir / "out")) << "something was written";
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const auto listed = run_packer({"--list", o});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const std::string shown =
        c.option == "--unpack-dir" ? "unpacks in: " + c.spec + "\n" : "cached: " + c.spec + "\\app-";
    EXPECT_NE(listed.out.find(shown), std::string::npos) << listed.out;
    EXPECT_EQ(run_packer({"--verify", o}).status, 0);
    fs::remove(o);
  }
  const auto without_cache = run_packer({"-o", o, "--main", in("app.dll"), "--cache-dir", "{CACHE_DIR}\\x"});
  EXPECT_EQ(without_cache.status, 1);
  EXPECT_NE(without_cache.err.find("--cache-dir needs --cache"), std::string::npos) << without_cache.err;
  // A version-2 locator (an executable written before the folder specs) is read without them:
  // what lies behind it is not taken for a spec.
  ASSERT_EQ(run_packer({"-o", o, "--main", in("app.dll"), "--unpack-dir", "{TEMP}\\Old"}).status, 0);
  auto image = test::read_file(o);
  const std::string tag(attached_data_locator_tag, sizeof attached_data_locator_tag);
  const auto at = std::search(image.begin(), image.end(), reinterpret_cast<const std::byte*>(tag.data()),
                              reinterpret_cast<const std::byte*>(tag.data()) + tag.size());
  ASSERT_NE(at, image.end());
  at[tag.size() - 1] = std::byte{attached_data_locator_v2_tag_end};
  test::write_file(o, image);
  const auto old = run_packer({"--list", o});
  EXPECT_EQ(old.status, 0) << old.err;
  EXPECT_NE(old.out.find("1 records"), std::string::npos) << old.out;
  EXPECT_EQ(old.out.find("unpacks in:"), std::string::npos) << old.out;
  // Without the options nothing is shown: the locator's fields stay empty.
  ASSERT_EQ(run_packer({"-o", o, "--main", in("app.dll")}).status, 0);
  const auto plain = run_packer({"--list", o});
  EXPECT_EQ(plain.out.find("unpacks in:"), std::string::npos) << plain.out;
}

// --error-dialog is marked in the locator, which --list shows; --payload-only has no locator.
TEST_F(Cli, ErrorDialogIsMarkedInTheExecutable) {
  const std::string o = out("app.exe");
  ASSERT_EQ(run_packer({"-o", o, "--main", in("app.dll"), "--error-dialog"}).status, 0);
  EXPECT_NE(run_packer({"--list", o}).out.find("fatal reports: also in a message box\n"), std::string::npos);
  ASSERT_EQ(run_packer({"-o", o, "--main", in("app.dll")}).status, 0);
  EXPECT_EQ(run_packer({"--list", o}).out.find("message box"), std::string::npos);
  const auto r = run_packer({"-o", out("a.qoz"), "--payload-only", "--main", in("app.dll"), "--error-dialog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--error-dialog does not apply"), std::string::npos) << r.err;
}

TEST_F(Cli, InterruptedPackingLeavesNothing) {
  // Level 19 on one thread takes seconds for this input; the signal comes within a second.
  test::write_file(dir / "in/large.bin", test::to_string(test::sample_content(8 << 20, 5)));
  const auto r = run_packer(
      {"-o", out("app.exe"), "--main", in("app.dll"), "--add", in("large.bin"), "--level", "19", "--threads", "1"},
      test::run_options{.interrupt_after_ms = 500});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST_F(Cli, AllowDuplicatesLetsTheLaterWin) {
  test::write_file(dir / "in/other/README.TXT", "later");
  const auto r = run_packer({"-o", out("p.qoz"), "--payload-only", "--main", in("app.dll"), "--add", in("tree"),
                             "--add", in("other"), "--allow-duplicates", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning"), std::string::npos);
  const auto listed = run_packer({"--list", out("p.qoz")});
  EXPECT_NE(listed.out.find("5  README.TXT"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("readme.txt"), std::string::npos) << listed.out;
}

TEST_F(Cli, PackListAndVerify) {
  const auto packed = run_packer({"-o", out("p.qoz"), "--payload-only", "--main", in("app.dll"), "--add", in("tree"),
                                  "--add", in("tree/readme.txt") + "=docs/Read Me.txt"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_NE(packed.err.find("wrote " + out("p.qoz") + ": 4 records"), std::string::npos) << packed.err;

  const auto listed = run_packer({"--list", out("p.qoz")});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto app_size = std::to_string(fs::file_size(in("app.dll")));
  const std::string expected_order[] = {app_size + "  app.dll", "200000  bin\\tool.dll", "5  docs\\Read Me.txt",
                                        "5  readme.txt", "4 records"};
  std::size_t at = 0;
  for (const auto& line : expected_order) {
    const auto found = listed.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << listed.out;
    at = found;
  }

  const auto verified = run_packer({"--verify", out("p.qoz")});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("OK: 4 records"), std::string::npos) << verified.out;
}

TEST_F(Cli, SameInputsGiveTheSameExecutable) {
  const std::vector<std::string> common{"--main", in("app.dll"), "--add", in("tree"), "--quiet"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), common.begin(), common.end());
    return head;
  };
  ASSERT_EQ(run_packer(with({"-o", out("a.exe"), "--threads", "1"})).status, 0);
  ASSERT_EQ(run_packer(with({"-o", out("b.exe"), "--threads", "2"})).status, 0);
  EXPECT_EQ(test::read_file(out("a.exe")), test::read_file(out("b.exe")));
  const auto listed = run_packer({"--list", out("a.exe")});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("3 records"), std::string::npos) << listed.out;
}

TEST_F(Cli, AttachPayloadTakesDamagedDataAsItIs) {
  test::write_file(dir / "damaged.qoz", "QOZ this is not zstd");
  const auto r = run_packer({"-o", out("bad.exe"), "--attach-payload", (dir / "damaged.qoz").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto verified = run_packer({"--verify", out("bad.exe")});
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.err.find("not a zstd frame"), std::string::npos) << verified.err;
}

TEST_F(Cli, VerifyNamesTheFirstViolation) {
  test::write_file(dir / "bad.qoz", test::to_string(test::container({test::checksummed_frame(test::record_stream(
                                        {{u"app.dll", "m"}, {u"ok.txt", "1"}, {u"bad\\nul", "2"}, {u"x:y", "3"}}))})));
  const auto r = run_packer({"--verify", (dir / "bad.qoz").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("record 2 'bad\\nul'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("reserved device name"), std::string::npos) << r.err;
  // --list does not judge names.
  EXPECT_EQ(run_packer({"--list", (dir / "bad.qoz").string()}).status, 0);
}

TEST_F(Cli, HelpDocumentsEveryOption) {
  const auto r = run_packer({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* option : {"--output",
                             "--main",
                             "--add",
                             "--level",
                             "--threads",
                             "--quiet",
                             "--allow-duplicates",
                             "--payload-only",
                             "--attach-payload",
                             "--launcher-image",
                             "--depfile",
                             "--console",
                             "--list",
                             "--verify",
                             "--version",
                             "--unpack-dir",
                             "--cache-dir",
                             "--error-dialog",
                             "--progress",
                             "--splash",
                             "--progress-closed-by-app",
                             "Exit status"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

TEST_F(Cli, VersionNamesTheLauncherImageInside) {
  const auto r = run_packer({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("torvel-pack " TORVEL_VERSION "\nlauncher image: sha256 ")) << r.out;
}

TEST_F(Cli, MainLibraryInsideAnAddedFolderIsRecordZeroOnce) {
  test::write_file(dir / "in/dist/app.dll", test::to_string(test::make_pe({})));
  test::write_file(dir / "in/dist/data/x.txt", "x");
  const auto r = run_packer({"-o", out("app.exe"), "--main", in("dist/app.dll"), "--add", in("dist"), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto listed = run_packer({"--list", out("app.exe")});
  EXPECT_NE(listed.out.find("2 records"), std::string::npos) << listed.out;
  // Another file of that name in an added folder is still refused.
  const auto other = run_packer({"-o", out("b.exe"), "--main", in("app.dll"), "--add", in("dist")});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("is the main library's name"), std::string::npos) << other.err;
}

}  // namespace
}  // namespace torvel
