// --run: a program as record 0. The check of the program, the locator's flag, the subsystem
// taken from the program, and the usage rules around it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "packer/pe_check.h"
#include "packer/pe_image.h"
#include "payload/attached_data_format.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

namespace fs = std::filesystem;
using test::make_pe;
using test::run_packer;

TEST(ProgramCheck, HandMadeImages) {
  // The mirror of the main library's table: here the DLL is the one refused. Its subsystem is set
  // to GUI, an accepted value, so that the DLL flag is the sole reason.
  const struct {
    const char* what;
    test::pe_spec spec;
    const char* problem;  // nullptr: accepted
  } cases[] = {
      {"console program", {.dll = false, .exports = {}, .subsystem = pe_subsystem_console}, nullptr},
      {"GUI program", {.dll = false, .exports = {}, .subsystem = pe_subsystem_gui}, nullptr},
      {"DLL", {.subsystem = pe_subsystem_gui}, "is a DLL, not an executable"},
      {"32-bit program", {.pe32_plus = false, .machine = 0x14C, .dll = false, .subsystem = 3}, "32-bit (PE32)"},
      {"ARM64 program", {.machine = 0xAA64, .dll = false, .subsystem = 3}, "machine 0xaa64"},
      {"native subsystem", {.dll = false, .subsystem = 1}, "subsystem 1, not a GUI (2) or console (3)"},
      {"EFI application", {.dll = false, .subsystem = 10}, "subsystem 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty optional means the program can be record 0.
    const auto problem = entry_program_problem(make_pe(c.spec));
    if (!c.problem) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
  // The text begins with the MZ signature but has 13 bytes, too few to reach the PE header offset
  // at 0x3C, so the signature alone must not be enough.
  EXPECT_NE(entry_program_problem(test::to_bytes("MZ not really"))->find("not a Windows PE file"), std::string::npos);
}

// Gives every test its own folder with two programs, a DLL and a data file under in/app. Outputs
// go to the folder's top, outside in/, so adding in/app never picks up an earlier result. The
// folder is removed with the fixture's dir member.
class RunOption : public ::testing::Test {
 protected:
  // These four files are the whole of in/app, and the test that adds the folder counts on four
  // records. A new file here changes that number.
  void SetUp() override {
    test::write_file(dir / "in/app/console.exe",
                     make_pe({.dll = false, .exports = {}, .subsystem = pe_subsystem_console}));
    test::write_file(dir / "in/app/window.exe", make_pe({.dll = false, .exports = {}, .subsystem = pe_subsystem_gui}));
    test::write_file(dir / "in/app/helper.dll", make_pe({}));
    test::write_file(dir / "in/app/lib/data.txt", "data");
  }
  std::string in(const char* name) const { return (dir / "in" / name).string(); }
  std::string out(const char* name) const { return (dir / name).string(); }
  // The packed executable's subsystem and locator flags.
  std::pair<std::uint16_t, std::uint64_t> written(const char* name) const {
    // Reads the finished executable back from disk, so the values checked are those in the file
    // and not those the packer reports.
    const auto file = test::read_file(dir / name);
    std::string why;
    const auto image = parse_pe(file, why);
    EXPECT_TRUE(image.has_value()) << why;
    const std::string text = test::to_string(file);
    // The locator is found by searching the file for its tag. The length is passed along with the
    // tag, so the whole array is compared and no terminating zero is needed.
    const auto at = text.find(std::string(attached_data_locator_tag, sizeof attached_data_locator_tag));
    EXPECT_NE(at, std::string::npos);
    // The flags are a 64-bit value at a fixed distance from the tag's first byte.
    return {image->subsystem, read_u64(file.data() + at + attached_data_locator_flags_offset)};
  }
  test::temp_dir dir;
};

TEST_F(RunOption, FlagAndSubsystemFollowTheProgramUnlessGiven) {
  // The first two rows are the baseline with a main library: GUI unless --console is given, and no
  // flag. With --run the program's own subsystem is the default, --console or --gui overrides it,
  // and the flag for a program entry stays set either way. The last row shows that flags combine
  // by OR instead of replacing one another.
  const struct {
    const char* output;
    std::vector<std::string> args;
    std::uint16_t subsystem;
    std::uint64_t flags;
  } cases[] = {
      {"main.exe", {"--main", in("app/helper.dll")}, pe_subsystem_gui, 0},
      {"main-console.exe", {"--main", in("app/helper.dll"), "--console"}, pe_subsystem_console, 0},
      {"console.exe", {"--run", in("app/console.exe")}, pe_subsystem_console, locator_flag_program_entry},
      {"window.exe", {"--run", in("app/window.exe")}, pe_subsystem_gui, locator_flag_program_entry},
      {"console-as-gui.exe", {"--run", in("app/console.exe"), "--gui"}, pe_subsystem_gui, locator_flag_program_entry},
      {"window-as-console.exe",
       {"--run", in("app/window.exe"), "--console"},
       pe_subsystem_console,
       locator_flag_program_entry},
      {"cached.exe",
       {"--run", in("app/console.exe"), "--cache"},
       pe_subsystem_console,
       locator_flag_program_entry | locator_flag_cached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The common arguments come first and the row's own are appended, so a row lists what it is
    // about.
    std::vector<std::string> args{"-o", out(c.output), "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_packer(args);
    // ASSERT, because written() reads the output file, which a failed run does not leave.
    ASSERT_EQ(r.status, 0) << r.err;
    const auto [subsystem, flags] = written(c.output);
    EXPECT_EQ(subsystem, c.subsystem);
    EXPECT_EQ(flags, c.flags);
  }
}

// The common layout: the program inside the folder that is added. It is record 0 and is not
// added a second time; --list says what record 0 is.
TEST_F(RunOption, ProgramInsideTheAddedFolderIsRecordZeroOnce) {
  // The program is named twice, once by --run and once through the folder that holds it.
  const auto r = run_packer({"-o", out("app.exe"), "--quiet", "--run", in("app/console.exe"), "--add", in("app")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto listed = run_packer({"--list", out("app.exe")});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("entry: a program (record 0)"), std::string::npos) << listed.out;
  // The second search starts one character after the first hit, so it finds any further mention of
  // the name in the list.
  const auto first = listed.out.find("console.exe");
  ASSERT_NE(first, std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("console.exe", first + 1), std::string::npos) << listed.out;
  // console.exe, window.exe, helper.dll and lib/data.txt make four; adding the program again would
  // make five.
  EXPECT_NE(listed.out.find("4 records"), std::string::npos) << listed.out;
  // The counterpart: with a main library as record 0 the list has no entry line.
  const auto plain = run_packer({"-o", out("plain.exe"), "--quiet", "--main", in("app/helper.dll")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(run_packer({"--list", out("plain.exe")}).out.find("entry:"), std::string::npos);
}

TEST_F(RunOption, RefusalsAndUsage) {
  // All rows share this path. As no row may create the file, finding it after a row means that
  // very row wrote it.
  const std::string o = out("refused.exe");
  // Three groups: programs that are refused for their content or absence, options that exclude
  // each other, and last a program given to --main, which must fail the DLL check.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--run", in("app/missing.exe")}, "refused program '" + in("app/missing.exe") + "': no such file"},
      {{"--run", in("app/helper.dll")}, "refused program"},
      {{"--run", in("app/lib/data.txt")}, "not a Windows PE file"},
      {{"--run", in("app/console.exe"), "--main", in("app/helper.dll")}, "--main and --run exclude each other"},
      {{"--run", in("app/console.exe"), "--payload-only"}, "--payload-only writes no executable"},
      {{"--run", in("app/console.exe"), "--console", "--gui"}, "--console and --gui exclude each other"},
      {{"--attach-payload", in("app/lib/data.txt"), "--run", in("app/console.exe")}, "--attach-payload takes no"},
      {{"--main", in("app/console.exe")}, "executable, not a DLL"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-o", o};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    const auto r = run_packer(args);
    // Refusals and usage errors share exit status 1, so the message is what tells them apart.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused run must leave no output behind, not even a partial one.
    EXPECT_FALSE(fs::exists(o));
  }
}

// The DLLs a program imports, directly or through the DLLs packed beside it, that are neither
// packed in its folder nor part of Windows: one warning names them (not with --quiet), and the
// executable is written all the same.
TEST_F(RunOption, ImportsThatThePackLacksAreWarned) {
  // Writes a console program with the given imports and returns its path, so it can be used inside
  // an argument list. The files are all written while the table below is built, before the first
  // run.
  auto program = [&](const char* name, std::vector<std::string> imports) {
    test::write_file(dir / "imports" / name,
                     make_pe({.dll = false, .exports = {}, .subsystem = pe_subsystem_console, .imports = imports}));
    return (dir / "imports" / name).string();
  };
  // The DLL keeps the default exports; its imports are what the packer has to follow.
  auto library = [&](const char* name, std::vector<std::string> imports) {
    test::write_file(dir / "imports" / name, make_pe({.imports = imports}));
    return (dir / "imports" / name).string();
  };
  // This DLL needs system DLLs alone, so packing it adds no warning of its own. The next one
  // brings in libgcc_s_seh-1.dll, which can be found only by reading the imports of a packed DLL.
  const std::string helper = library("helper.dll", {"KERNEL32.dll", "msvcrt.dll"});
  const std::string runtime_user = library("uses_runtime.dll", {"libgcc_s_seh-1.dll", "kernel32.dll"});
  // The rows also fix the wording: one missing DLL gives the singular, several the plural, with
  // direct imports first and indirect ones followed by the DLL that needs them. HELPER.DLL matches
  // the packed helper.dll, so names are compared without regard to case. In the last row the
  // program is moved to bin while helper.dll is not, so the DLL is in the pack but not beside the
  // program.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string warning;  // empty: none
  } cases[] = {
      {"system DLLs, API sets and a DLL packed beside",
       {"--run", program("fine.exe", {"KERNEL32.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "HELPER.DLL"}), "--add",
        helper},
       ""},
      {"a DLL that is not packed",
       {"--run", program("zlib_user.exe", {"kernel32.dll", "zlib1.dll"})},
       "the program 'zlib_user.exe' imports a DLL that is neither packed beside it nor part of Windows: zlib1.dll;"},
      {"through a DLL packed beside",
       {"--run", program("chain.exe", {"uses_runtime.dll", "vcruntime140.dll"}), "--add", runtime_user},
       "the program 'chain.exe' imports DLLs that are neither packed beside it nor part of Windows: vcruntime140.dll, "
       "libgcc_s_seh-1.dll (by uses_runtime.dll);"},
      {"packed, but not in the program's folder",
       {"--run", program("nested.exe", {"helper.dll"}) + "=bin/nested.exe", "--add", helper},
       "the program 'bin\\nested.exe' imports a DLL that is neither packed beside it nor part of Windows: helper.dll;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row runs twice onto the same output path, so the packer must also accept an output that
    // exists. With --quiet the run still succeeds but no warning is printed.
    for (bool quiet : {false, true}) {
      std::vector<std::string> args{"-o", out("imports.exe")};
      if (quiet) args.push_back("--quiet");
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto r = run_packer(args);
      ASSERT_EQ(r.status, 0) << r.err;
      if (c.warning.empty() || quiet) {
        EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
      } else {
        EXPECT_NE(r.err.find("torvel-pack: warning: " + c.warning), std::string::npos) << r.err;
        // The first and the last hit are at the same position only when the word occurs once, so
        // several missing DLLs must share one warning.
        EXPECT_EQ(r.err.find("warning:"), r.err.rfind("warning:")) << "one warning\n" << r.err;
      }
    }
  }
}

// A command's standard output, or nullopt when it fails.
std::optional<std::string> command_output(const std::string& command) {
  // popen runs the command through the shell, which is why callers can use redirection and have to
  // quote paths.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer;
  while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // pclose waits for the command and returns its status, so output followed by a nonzero exit
  // counts as failure. Reading to the end comes first; closing early could kill a command that is
  // still writing.
  return pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// A program built with windres resources: its icon group named "MAINICON" and its version
// information. Packed with --run, the executable shows them, unless --icon or --version-info is
// given; the program's subsystem (console) is the executable's.
TEST(ProgramIdentity, TheProgramsIconAndVersionUnlessGiven) {
#ifdef TORVEL_TEST_MINGW_DIR
  const fs::path program = fs::path(TORVEL_TEST_MINGW_DIR) / "program_with_identity.exe";
  // The program with resources needs windres as well as the compiler, so it may be absent although
  // the folder is defined.
  if (!fs::exists(program)) GTEST_SKIP() << "no MinGW-w64 windres";
  // The output is discarded and an empty string still counts as success, so this tests the exit
  // status alone.
  if (!command_output("wrestool --version >/dev/null 2>&1")) GTEST_SKIP() << "icoutils is not installed";
  test::temp_dir dir;
  // A failed extraction gives the text "(failed)" and not an empty string. The size checks below
  // depend on it being short.
  auto extract = [](const fs::path& file, const char* options) {
    return command_output("wrestool -x " + std::string(options) + " '" + file.string() + "'").value_or("(failed)");
  };
  const auto plain = run_packer({"-o", (dir / "plain.exe").string(), "--quiet", "--run", program.string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Product name alone is given here. The version resource must then differ from the program's,
  // while the icon, for which no option is given, must still be the program's.
  const auto given = run_packer({"-o", (dir / "given.exe").string(), "--quiet", "--run", program.string(),
                                 "--version-info", "ProductName=Given Name"});
  ASSERT_EQ(given.status, 0) << given.err;

  // Compared raw (the group and its images): wrestool's .ico form of a group is not reliable
  // in its last bytes.
  const std::string program_icon = extract(program, "--raw --type=14") + extract(program, "--raw --type=3");
  // The resource types are Windows' own numbers: 14 is an icon group, 3 a single icon image and 16
  // the version information.
  const std::string program_version = extract(program, "--raw --type=16");
  // Without these bounds two failed extractions would compare equal. Two "(failed)" texts together
  // have 16 characters, well below 90.
  ASSERT_GT(program_icon.size(), 90u);
  ASSERT_GT(program_version.size(), 92u);
  for (const char* packed : {"plain.exe", "given.exe"}) {
    SCOPED_TRACE(packed);
    // Comparing inside EXPECT_TRUE keeps the raw icon bytes out of a failure's message.
    EXPECT_TRUE(extract(dir / packed, "--raw --type=14") + extract(dir / packed, "--raw --type=3") == program_icon);
  }
  EXPECT_TRUE(extract(dir / "plain.exe", "--raw --type=16") == program_version);
  const std::string given_version = extract(dir / "given.exe", "--raw --type=16");
  EXPECT_FALSE(given_version == program_version);
  // Version strings are stored as UTF-16LE, so the ten characters are searched for as 20 bytes.
  // Viewing the char16_t text as bytes gives that order on a little-endian host.
  const std::u16string name = u"Given Name";
  EXPECT_NE(given_version.find(std::string(reinterpret_cast<const char*>(name.data()), 2 * name.size())),
            std::string::npos);
  std::string why;
  const auto file = test::read_file(dir / "plain.exe");
  EXPECT_EQ(parse_pe(file, why)->subsystem, pe_subsystem_console);
#else
  GTEST_SKIP() << "no MinGW-w64 cross compiler";
#endif
}

}  // namespace
}  // namespace torvel
