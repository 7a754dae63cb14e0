// Executables packed with a folder of the developer's choice (--unpack-dir, --cache-dir), end to
// end: the Windows packer packs the probe at test time, each case in a fresh folder of its own
// (the program's folder, which {PROGRAM_DIR} names, and the run's current directory). A spec is
// refused at pack time, or the run makes its own folder inside the chosen one, removes only
// that and a dead run's folder there, and leaves the chosen folder and every canary in it as
// they were.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/canaries.h"
#include "tests/support/files.h"
#include "tests/support/probe_runs.h"
#include "tests/support/process.h"

namespace {

std::wstring windows_packer() { return build_artifact(L"../bin/torvel-pack.exe"); }
std::wstring probe_library() { return build_artifact(L"fixtures/probe.dll"); }

// A process id that no process has now.
DWORD unused_process_id() {
    for (DWORD id = 0xFFFFFFF0;; id -= 4) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (process == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) return id;
        if (process != nullptr) CloseHandle(process);
    }
}

class ChosenFolder : public testing::Test {
  protected:
    void SetUp() override {
        app_ = make_fresh_directory(L"chosen_app");
        temp_ = make_fresh_directory(L"chosen_temp");
        exe_ = app_ + L"\\app.exe";
    }
    void TearDown() override {
        remove_tree(app_);
        remove_tree(temp_);
    }
    process_result pack(const std::vector<std::wstring>& options) {
        std::vector<std::wstring> arguments = {windows_packer(), L"--quiet",     L"-o", exe_,
                                               L"--main",        probe_library()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        process_options in_app;
        in_app.current_directory = app_;
        return run_process(windows_packer(), arguments, in_app);
    }
    // The probe run from the program's folder, which is also its current directory.
    process_result run() {
        process_options options = isolated_run(temp_, L"report");
        options.current_directory = app_;
        return run_process(exe_, {exe_}, options);
    }
    // Replaces the first occurrence of from by to (as UTF-16, the same length) in the packed
    // file: a spec the packer would refuse, as damaged or hand-made data may hold.
    void patch_spec(const std::wstring& from, const std::wstring& to) {
        ASSERT_EQ(from.size(), to.size());
        std::string bytes = read_file_bytes(exe_);
        std::string old_units(reinterpret_cast<const char*>(from.data()), from.size() * 2);
        std::size_t at = bytes.find(old_units);
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, old_units.size(), reinterpret_cast<const char*>(to.data()),
                      to.size() * 2);
        write_file_bytes(exe_, bytes);
    }
    std::wstring app_, temp_, exe_;
};

TEST_F(ChosenFolder, EachSpecIsRefusedOrLeavesTheChosenFolderAsItWas) {
    struct spec_case {
        const char* what;
        std::wstring spec;
        bool refused;
        std::wstring chosen;  // the folder the run's own folder is made in
        bool holds_files;     // canaries are planted in it before the run
        const wchar_t* option = L"--unpack-dir";
    };
    const std::wstring drive_root = L"C:\\";
    const spec_case cases[] = {
        {"relative", L"chosen", true, L"", false},
        {"with '..'", L"{PROGRAM_DIR}\\..\\chosen", true, L"", false},
        {"unknown token", L"{PROGRAM_DIR}\\{NOWHERE}", true, L"", false},
        {"a token per run", L"{PROGRAM_DIR}\\{PID}", true, L"", false},
        {"the current directory", L"{PROGRAM_DIR}", false, app_, true},
        {"a folder holding files", L"{PROGRAM_DIR}\\holding", false, app_ + L"\\holding", true},
        {"missing folders", L"{PROGRAM_DIR}\\missing\\deeper", false, app_ + L"\\missing\\deeper",
         false},
        {"a drive root", drive_root, false, drive_root, true},
        // Windows makes "runs." as "runs"; the removal would look for "runs." and find nothing.
        {"a part ending with '.'", L"{TEMP}\\runs.", true, L"", false},
        {"a part ending with ' '", L"{PROGRAM_DIR}\\runs \\x", true, L"", false},
        {"a cache root ending with '.'", L"{CACHE_DIR}\\Co.", true, L"", false, L"--cache-dir"},
        // The executable's file name without ".exe", whatever argument 0 the user typed.
        {"the program's base name", L"{TEMP}\\{PROGRAM_BASE}", false, temp_ + L"\\app", false},
    };
    for (const spec_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::wstring> options = {c.option, c.spec};
        if (std::wstring(c.option) == L"--cache-dir") options.push_back(L"--cache");
        process_result packed = pack(options);
        if (c.refused) {
            EXPECT_EQ(packed.exit_code, 1u) << packed.err;
            EXPECT_NE(packed.err.find("refused " + narrow(c.option) + " '" + narrow(c.spec) + "'"),
                      std::string::npos)
                << packed.err;
            EXPECT_FALSE(file_exists(exe_));
            continue;
        }
        ASSERT_EQ(packed.exit_code, 0u) << packed.err;
        if (c.holds_files) {
            CreateDirectoryW(c.chosen.c_str(), nullptr);
            ASSERT_TRUE(plant_canaries(c.chosen));
        }
        // A dead run's folder in the chosen folder: the run's sweep looks there and removes it.
        std::wstring dead_run;
        if (c.holds_files) {
            dead_run = c.chosen + (c.chosen.back() == L'\\' ? L"" : L"\\") + L"onefile_" +
                       std::to_wstring(unused_process_id()) + L"_123456_abcdefghijk";
            remove_tree(dead_run);  // one that an earlier, failed run of this test left
        }
        std::vector<std::wstring> before =
            c.holds_files ? names_in(c.chosen) : std::vector<std::wstring>{};
        if (c.holds_files) {
            ASSERT_TRUE(CreateDirectoryW(dead_run.c_str(), nullptr));
            write_file_bytes(dead_run + L"\\app.dll", "library");
        }
        process_result ran = run();
        EXPECT_EQ(ran.exit_code, 0u) << ran.err;
        EXPECT_EQ(ran.err, "");
        std::string lib = first_probe_report(ran.out).lib;
        std::string expected =
            narrow(c.chosen) + (c.chosen.back() == L'\\' ? "" : "\\") + "onefile_";
        EXPECT_EQ(lib.rfind(expected, 0), 0u) << lib;
        // The chosen folder stays, with what it held and nothing of the run.
        EXPECT_TRUE(directory_exists(c.chosen));
        EXPECT_EQ(names_in(c.chosen), before);
        if (!dead_run.empty()) {
            EXPECT_FALSE(directory_exists(dead_run)) << "the dead run's folder stayed";
        }
        if (c.holds_files) {
            EXPECT_EQ(canary_damage(c.chosen), std::vector<std::string>{});
        }
        // Nothing in {TEMP} but the chosen folder when it is there.
        std::vector<std::wstring> in_temp;
        if (c.chosen.rfind(temp_ + L"\\", 0) == 0)
            in_temp.push_back(c.chosen.substr(temp_.size() + 1));
        EXPECT_EQ(names_in(temp_), in_temp) << "nothing else in {TEMP}";
        if (!in_temp.empty()) remove_tree(c.chosen);
        if (c.chosen == drive_root) remove_canaries(drive_root);
        DeleteFileW(exe_.c_str());
    }
}

// A spec that the packer would refuse, in the executable all the same: the run ends with the
// report naming it and makes nothing.
TEST_F(ChosenFolder, AnInvalidSpecAtRunTimeIsReportedByName) {
    for (const wchar_t* patched :
         {L"{PROGRAM_DIR}\\..\\sen", L"{PROGRAM_DIR}\\chose.", L"{PROGRAM_DIR}\\cho \\n"}) {
        SCOPED_TRACE(narrow(patched));
        ASSERT_EQ(pack({L"--unpack-dir", L"{PROGRAM_DIR}\\chosen"}).exit_code, 0u);
        patch_spec(L"{PROGRAM_DIR}\\chosen", patched);
        process_result ran = run();
        EXPECT_NE(ran.exit_code, 0u);
        EXPECT_EQ(ran.err, "Error, couldn't runtime expand spec '" + narrow(patched) + "'.\r\n");
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(names_in(app_), std::vector<std::wstring>{L"app.exe"});
        EXPECT_EQ(names_in(temp_), std::vector<std::wstring>{});
        DeleteFileW(exe_.c_str());
    }
}

// A token's value may end a part with a dot ({PROGRAM_BASE} of "app..exe" is "app."), which the
// system drops when it makes the folder: the run's folder is named as the system makes it, so
// the clean-up finds it and removes it.
TEST_F(ChosenFolder, TheRunFolderIsNamedAsTheSystemMakesIt) {
    exe_ = app_ + L"\\app..exe";
    ASSERT_EQ(pack({L"--unpack-dir", L"{TEMP}\\{PROGRAM_BASE}"}).exit_code, 0u);
    process_result ran = run();
    EXPECT_EQ(ran.exit_code, 0u) << ran.err;
    std::string lib = first_probe_report(ran.out).lib;
    EXPECT_EQ(lib.rfind(narrow(temp_) + "\\app\\onefile_", 0), 0u) << lib;
    EXPECT_EQ(names_in(temp_), std::vector<std::wstring>{L"app"});
    EXPECT_EQ(names_in(temp_ + L"\\app"), std::vector<std::wstring>{}) << "the run's folder stayed";
    remove_tree(temp_ + L"\\app");
}

// A file where the chosen folder should be, or where a folder above it should be: the report
// names it, and nothing is made.
TEST_F(ChosenFolder, AFileInTheChosenFoldersPlaceIsNamed) {
    ASSERT_EQ(pack({L"--unpack-dir", L"{PROGRAM_DIR}\\chosen\\runs"}).exit_code, 0u);
    for (const wchar_t* file : {L"\\chosen\\runs", L"\\chosen"}) {
        SCOPED_TRACE(narrow(file));
        if (std::wstring(file) != L"\\chosen")
            CreateDirectoryW((app_ + L"\\chosen").c_str(), nullptr);
        write_file_bytes(app_ + file, "a file");
        process_result ran = run();
        EXPECT_EQ(ran.exit_code, 2u) << ran.err;
        EXPECT_EQ(ran.err, "Error, couldn't make the run's folder: '" + narrow(app_ + file) +
                               "' is a file, not a folder.\r\n");
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(names_in(temp_), std::vector<std::wstring>{});
        DeleteFileW((app_ + file).c_str());
        RemoveDirectoryW((app_ + L"\\chosen").c_str());
    }
}

// The cache root where the developer chose: made with its missing folders, the cached folder
// made in it at the first start and run from at the next; a root the launcher refuses falls
// back to the default mode silently.
TEST_F(ChosenFolder, TheCacheRootIsTheChosenFolder) {
    ASSERT_EQ(pack({L"--cache", L"--cache-name", L"chosen", L"--cache-dir",
                    L"{PROGRAM_DIR}\\Company\\App"})
                  .exit_code,
              0u);
    const std::wstring root = app_ + L"\\Company\\App";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "warm start");
        process_result ran = run();
        EXPECT_EQ(ran.exit_code, 0u) << ran.err;
        std::string lib = first_probe_report(ran.out).lib;
        EXPECT_EQ(lib.rfind(narrow(root) + "\\chosen-", 0), 0u) << lib;
        EXPECT_EQ(names_in(temp_), std::vector<std::wstring>{});
    }
    // The packer would refuse these; the launcher does too, and runs in the default mode.
    std::wstring spec = L"{PROGRAM_DIR}\\Company\\App";
    for (const wchar_t* patched :
         {L"{PROGRAM_DIR}\\Company\\Ap.", L"{PROGRAM_DIR}\\Company\\..\\"}) {
        SCOPED_TRACE(narrow(patched));
        patch_spec(spec, patched);
        spec = patched;
        process_result fell_back = run();
        EXPECT_EQ(fell_back.exit_code, 0u) << fell_back.err;
        EXPECT_EQ(fell_back.err, "");
        std::string lib = first_probe_report(fell_back.out).lib;
        EXPECT_EQ(lib.rfind(narrow(temp_) + "\\onefile_", 0), 0u) << lib;
        EXPECT_EQ(names_in(temp_), std::vector<std::wstring>{});
        EXPECT_EQ(names_in(app_ + L"\\Company"), std::vector<std::wstring>{L"App"});
    }
    remove_tree(root);
}

}  // namespace
