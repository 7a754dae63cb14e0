// Cached executables end to end. Each test points the local application-data folder
// (the registry's "Local AppData" user shell folder, which Wine's SHGetFolderPathW reads;
// it ignores LOCALAPPDATA and USERPROFILE in the environment) at a fresh folder of its own,
// with canaries in it and in the cache root beside the cached folders, and puts the old
// value back afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "cache/old_builds.h"
#include "fs/run_token.h"
#include "tests/support/canaries.h"
#include "tests/support/console_events.h"
#include "tests/support/files.h"
#include "tests/support/probe_runs.h"
#include "tests/support/process.h"
#include "tests/support/symbolic_link.h"

namespace {

const wchar_t* const shell_folders_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// The setting to put back after a test: the one found, or the system's default when there is
// none or when it still names a test's folder (a test program that was killed before it
// could put it back).
std::wstring read_local_appdata_setting() {
    const wchar_t* standard = L"%USERPROFILE%\\AppData\\Local";
    wchar_t value[4096];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, shell_folders_key, L"Local AppData",
                     RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value, &size) != ERROR_SUCCESS ||
        std::wstring(value).find(L"torvel_test_cache_appdata_") != std::wstring::npos) {
        return standard;
    }
    return value;
}

bool write_local_appdata_setting(const std::wstring& value) {
    return RegSetKeyValueW(
               HKEY_CURRENT_USER, shell_folders_key, L"Local AppData", REG_EXPAND_SZ, value.c_str(),
               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::wstring cached_exe(const wchar_t* name) {
    return build_artifact(std::wstring(L"tests/cache/") + name + L".exe");
}

std::wstring name_of(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

BY_HANDLE_FILE_INFORMATION identity_of(const std::wstring& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
    GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return info;
}

class CachedRun : public testing::Test {
  protected:
    void SetUp() override {
        previous_setting_ = read_local_appdata_setting();
        appdata_ = make_fresh_directory(L"cache_appdata");
        root_ = appdata_ + L"\\torvel";
        temp_ = make_fresh_directory(L"cache_temp");
        ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
        ASSERT_TRUE(plant_canaries(appdata_));
        ASSERT_TRUE(plant_canaries(root_));
        ASSERT_TRUE(write_local_appdata_setting(appdata_));
    }
    void TearDown() override {
        write_local_appdata_setting(previous_setting_);
        for (const std::wstring& folder : {appdata_, root_}) {
            for (const std::string& damage : canary_damage(folder))
                ADD_FAILURE() << narrow(folder) << ": " << damage;
        }
        remove_tree(appdata_);
        remove_tree(temp_);
    }
    process_result run(const std::wstring& exe, const std::wstring& actions,
                       std::vector<std::wstring> arguments = {},
                       const std::wstring& current_directory = L"") {
        arguments.insert(arguments.begin(), exe);
        process_options options = isolated_run(temp_, actions);
        options.current_directory = current_directory;
        return run_process(exe, arguments, options);
    }
    // A run that reports; returns the folder it ran from.
    std::wstring run_and_report(const std::wstring& exe) {
        process_result result = run(exe, L"report");
        EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
        return folder_of(first_probe_report(result.out).lib);
    }
    // Folders in the temporary folder that the default mode makes.
    bool default_mode_ran() {
        for (const std::wstring& name : names_in(temp_)) {
            if (name.rfind(L"onefile_", 0) == 0) return true;
        }
        return false;
    }
    std::wstring previous_setting_, appdata_, root_, temp_;
};

TEST_F(CachedRun, FirstStartUnpacksLaterStartsUseTheFolder) {
    process_result first = run(cached_exe(L"cached_probe"), L"report");
    ASSERT_EQ(first.exit_code, 0u) << first.out << first.err;
    probe_report report = first_probe_report(first.out);
    std::wstring folder = folder_of(report.lib);
    EXPECT_EQ(folder.substr(0, root_.size() + 14), root_ + L"\\cached-probe-") << report.lib;
    EXPECT_EQ(names_in(root_), std::vector<std::wstring>{name_of(folder)})
        << "no work folder is left";
    std::map<std::wstring, std::uint64_t> expected = {
        {L"probe.dll", list_tree(folder)[L"probe.dll"]},
        {L"data\\one.txt", 3},
        {L"data\\deeper\\two.txt", 20}};
    std::map<std::wstring, std::uint64_t> tree = list_tree(folder);
    tree.erase(L".torvel-cache");
    EXPECT_EQ(tree, expected);
    // One process: the application runs in the process the user started.
    EXPECT_EQ(report.variable("TORVEL_ONEFILE_PARENT"), report.pid);
    EXPECT_FALSE(default_mode_ran());
    BY_HANDLE_FILE_INFORMATION before = identity_of(folder + L"\\probe.dll");

    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(run_and_report(cached_exe(L"cached_probe")), folder);
        BY_HANDLE_FILE_INFORMATION after = identity_of(folder + L"\\probe.dll");
        EXPECT_EQ(after.nFileIndexLow, before.nFileIndexLow) << "unpacked again";
        EXPECT_EQ(CompareFileTime(&after.ftLastWriteTime, &before.ftLastWriteTime), 0)
            << "written again";
    }
    EXPECT_FALSE(default_mode_ran());
    EXPECT_EQ(names_in(root_).size(), 1u);
}

// The arguments (argument 0 the executable's full path), the current directory, the
// documented variables and the exit code in all 32 bits, as the default mode's child sees
// them.
TEST_F(CachedRun, WhatTheApplicationSeesMatchesTheDefaultMode) {
    const std::vector<std::vector<std::wstring>> argument_sets = {
        {},
        {L"plain", L"two words", L""},
        {L"quote\"inside", L"back\\slash\\", L"\\\\\"", L"tab\there"},
        {L"\x00e9t\x00e9", L"\x6f22\x5b57", L"*.txt", L"a=b"},
    };
    const std::uint32_t codes[] = {0,          1,           255,         256,
                                   0x7FFFFFFF, 0x80000000u, 0xC0000135u, 0xFFFFFFFFu};
    std::size_t code = 0;
    std::wstring cwd = make_fresh_directory(L"cache_cwd");
    for (const auto& arguments : argument_sets) {
        for (int round = 0; round < 2; ++round, ++code) {
            std::uint32_t exit_code = codes[code % (sizeof codes / sizeof codes[0])];
            std::wstring actions = L"report;exit=" + std::to_wstring(exit_code);
            process_result cached = run(cached_exe(L"cached_probe"), actions, arguments, cwd);
            process_result plain =
                run(build_artifact(L"fixtures/probe.exe"), actions, arguments, cwd);
            EXPECT_EQ(cached.exit_code, exit_code) << cached.err;
            EXPECT_EQ(plain.exit_code, exit_code) << plain.err;
            probe_report c = first_probe_report(cached.out), p = first_probe_report(plain.out);
            ASSERT_EQ(c.arguments.size(), arguments.size() + 1);
            ASSERT_EQ(p.arguments.size(), arguments.size() + 1);
            for (std::size_t i = 1; i < c.arguments.size(); ++i) {
                EXPECT_EQ(c.arguments[i], p.arguments[i]) << i;
                EXPECT_EQ(c.arguments[i], arguments[i - 1]) << i;
            }
            EXPECT_EQ(c.arguments[0], cached_exe(L"cached_probe"));
            EXPECT_EQ(p.arguments[0], build_artifact(L"fixtures/probe.exe"));
            EXPECT_EQ(c.cwd, p.cwd);
            EXPECT_EQ(c.variable("TORVEL_ONEFILE_DIRECTORY"),
                      narrow(folder_of(narrow(cached_exe(L"cached_probe")))));
            EXPECT_EQ(p.variable("TORVEL_ONEFILE_DIRECTORY"),
                      narrow(folder_of(narrow(build_artifact(L"fixtures/probe.exe")))));
            EXPECT_EQ(c.variable("TORVEL_ORIGINAL_ARGV0"), narrow(cached_exe(L"cached_probe")));
            EXPECT_EQ(c.variable("TORVEL_ONEFILE_START"), "(absent)");
            // The runtime library that a MinGW-built application shares with the launcher
            // sees what the process environment holds.
            for (const char* name : {"TORVEL_ONEFILE_PARENT", "TORVEL_ONEFILE_DIRECTORY",
                                     "TORVEL_ORIGINAL_ARGV0", "TORVEL_ONEFILE_RANDOM"}) {
                for (const char* view : {"getenv:", "_wgetenv:"}) {
                    EXPECT_EQ(c.variable(view + std::string(name)), c.variable(name))
                        << view << name;
                    EXPECT_EQ(p.variable(view + std::string(name)), p.variable(name))
                        << view << name;
                }
            }
        }
    }
    // A line as a program may hand it over, with a quoted part inside argument 0: both modes
    // split it by the same rules (argument 0 by the C runtime's, where CommandLineToArgvW
    // would make "\\<name>.exe" an argument of its own).
    for (const std::wstring& exe :
         {cached_exe(L"cached_probe"), build_artifact(L"fixtures/probe.exe")}) {
        SCOPED_TRACE(narrow(exe));
        const std::wstring folder = folder_of(narrow(exe));
        process_options options = isolated_run(temp_, L"report");
        options.current_directory = cwd;
        options.raw_command_line =
            L"\"" + folder + L"\"" + exe.substr(folder.size()) + L" a \"b c\"";
        process_result ran = run_process(exe, {exe}, options);
        EXPECT_EQ(ran.exit_code, 0u) << ran.err;
        probe_report report = first_probe_report(ran.out);
        EXPECT_EQ(report.arguments, (std::vector<std::wstring>{exe, L"a", L"b c"}));
    }
    remove_tree(cwd);
}

// An application that starts its own executable again: the new process runs the main
// library from the same cached folder, as the default mode's second instance runs from the
// first one's folder.
TEST_F(CachedRun, TheApplicationStartingItselfRunsFromTheSameFolder) {
    process_options options = isolated_run(temp_, L"report;spawn=INNER");
    options.environment[L"INNER"] = L"report;exit=3";
    process_result result =
        run_process(cached_exe(L"cached_probe"), {cached_exe(L"cached_probe")}, options);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    std::vector<probe_report> reports = parse_probe_reports(result.out);
    ASSERT_EQ(reports.size(), 2u) << result.out;
    EXPECT_EQ(reports[1].lib, reports[0].lib);
    EXPECT_EQ(reports[1].variable("TORVEL_ONEFILE_PARENT"), reports[0].pid);
    EXPECT_FALSE(default_mode_ran());
}

// Ctrl+C reaches the application's own handlers, with no handler of the launcher's in the
// way (the run is one process): one that cleans up for a second and exits with 42 ends the
// executable with 42, every time.
TEST_F(CachedRun, CtrlCReachesTheApplicationWhichGivesItsOwnCode) {
    run_and_report(cached_exe(L"cached_probe"));  // the folder is in place: warm starts below
    std::wstring started = temp_ + L"\\started";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        DeleteFileW(started.c_str());
        driven_run r = drive(cached_exe(L"cached_probe"), 1, L"file=" + started, temp_,
                             L"on-ctrl=1000:42;touch=" + started + L";sleep=30000;exit=5");
        ASSERT_TRUE(r.launcher_ended) << r.driver.out << r.driver.err;
        EXPECT_FALSE(r.child_at_event) << "a cached run started a second process";
        EXPECT_EQ(r.launcher_exit, 42u) << std::hex << r.launcher_exit;
        EXPECT_FALSE(default_mode_ran());
    }
}

TEST_F(CachedRun, StartsAtTheSameTime) {
    auto start_together = [&](int count) {
        std::vector<started_process> runs;
        for (int i = 0; i < count; ++i) {
            runs.push_back(start_process(
                cached_exe(L"cached_probe_slow"), {cached_exe(L"cached_probe_slow")},
                isolated_run(temp_, L"touch=" + temp_ + L"\\ran" + std::to_wstring(i)),
                true /* suspended */));
        }
        for (auto& r : runs) ResumeThread(static_cast<HANDLE>(r.thread));
        for (auto& r : runs) EXPECT_EQ(finish_process(r), 0u);
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(file_exists(temp_ + L"\\ran" + std::to_wstring(i))) << i;
    };
    start_together(2);
    std::vector<std::wstring> names = names_in(root_);
    ASSERT_EQ(names.size(), 1u) << "the loser's copy is removed";
    EXPECT_EQ(names[0].rfind(L"cached-slow-", 0), 0u);
    EXPECT_EQ(names[0].find(L'.'), std::wstring::npos);
    EXPECT_FALSE(default_mode_ran()) << "both used the cache";
    BY_HANDLE_FILE_INFORMATION before = identity_of(root_ + L"\\" + names[0] + L"\\noise.bin");
    start_together(10);
    EXPECT_EQ(names_in(root_), names);
    EXPECT_EQ(identity_of(root_ + L"\\" + names[0] + L"\\noise.bin").nFileIndexLow,
              before.nFileIndexLow);
    EXPECT_FALSE(default_mode_ran());
}

// A damaged folder is set aside and unpacked again before the application runs: what it
// lists of its folder is what the first start listed. Links planted in the folder lead to
// copies outside, with canaries beside them, which stay as they are.
TEST_F(CachedRun, DamagedFolderIsNeverUsed) {
    struct damage_case {
        const char* what;
        std::function<void(const std::wstring& folder, const std::wstring& outside)> damage;
        // A link in the folder's own place is left alone, and the run goes without the cache.
        bool folder_is_link = false;
    };
    auto copy_tree = [](const std::wstring& from, const std::wstring& to) {
        for (const auto& [name, size] : list_tree(from)) {
            std::wstring target = to + L"\\" + name;
            for (std::size_t at = to.size() + 1;
                 (at = target.find(L'\\', at)) != std::wstring::npos; ++at) {
                CreateDirectoryW(target.substr(0, at).c_str(), nullptr);
            }
            ASSERT_TRUE(CopyFileW((from + L"\\" + name).c_str(), target.c_str(), FALSE))
                << narrow(name);
        }
    };
    const damage_case cases[] = {
        {"a file deleted",
         [](auto& folder, auto&) {
             ASSERT_TRUE(DeleteFileW((folder + L"\\data\\one.txt").c_str()));
         }},
        {"a file cut short",
         [](auto& folder, auto&) { write_file_bytes(folder + L"\\data\\deeper\\two.txt", "two"); }},
        {"a file grown",
         [](auto& folder, auto&) {
             write_file_bytes(folder + L"\\data\\one.txt", "one and more");
         }},
        {"the index deleted",
         [](auto& folder, auto&) {
             ASSERT_TRUE(DeleteFileW((folder + L"\\.torvel-cache").c_str()));
         }},
        {"the index garbled",
         [](auto& folder, auto&) { write_file_bytes(folder + L"\\.torvel-cache", "TVC1garbage"); }},
        // An index that lists nothing of the folder must not pass for one that lists it all.
        {"the index cut to its maker, a file deleted",
         [](auto& folder, auto&) {
             std::string index = read_file_bytes(folder + L"\\.torvel-cache");
             ASSERT_GE(index.size(), 16u);
             std::size_t units =
                 static_cast<unsigned char>(index[6]) | static_cast<unsigned char>(index[7]) << 8;
             write_file_bytes(folder + L"\\.torvel-cache", index.substr(0, 16 + 2 * units));
             ASSERT_TRUE(DeleteFileW((folder + L"\\data\\one.txt").c_str()));
         }},
        {"the main library replaced by a link",
         [&](auto& folder, auto& outside) {
             copy_tree(folder, outside);
             ASSERT_TRUE(DeleteFileW((folder + L"\\probe.dll").c_str()));
             ASSERT_TRUE(make_symbolic_link(folder + L"\\probe.dll", outside + L"\\probe.dll"));
         }},
        {"a folder replaced by a link",
         [&](auto& folder, auto& outside) {
             copy_tree(folder, outside);
             ASSERT_TRUE(remove_tree(folder + L"\\data"));
             ASSERT_TRUE(make_symbolic_link(folder + L"\\data", outside + L"\\data"));
         }},
        {"the whole folder replaced by a link",
         [&](auto& folder, auto& outside) {
             copy_tree(folder, outside);
             ASSERT_TRUE(remove_tree(folder));
             ASSERT_TRUE(make_symbolic_link(folder, outside));
         },
         true},
    };
    process_result first = run(cached_exe(L"cached_probe"), L"report;list");
    ASSERT_EQ(first.exit_code, 0u) << first.err;
    std::wstring folder = folder_of(first_probe_report(first.out).lib);
    std::string clean_listing = first.out.substr(first.out.find("\ndir ") + 1);
    std::size_t links_inside = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring outside = make_fresh_directory(L"cache_outside");
        ASSERT_TRUE(plant_canaries(outside));
        c.damage(folder, outside);
        std::map<std::wstring, std::uint64_t> outside_tree = list_tree(outside);
        process_result again = run(cached_exe(L"cached_probe"), L"report;list");
        EXPECT_EQ(again.exit_code, 0u) << again.err;
        EXPECT_EQ(again.out.substr(again.out.find("\ndir ") + 1), clean_listing)
            << "the application saw a damaged folder";
        if (c.folder_is_link) {
            EXPECT_NE(first_probe_report(again.out).lib.find("\\onefile_"), std::string::npos);
            EXPECT_TRUE(directory_exists(folder)) << "the link stays";
        } else {
            EXPECT_EQ(folder_of(first_probe_report(again.out).lib), folder);
            EXPECT_FALSE(default_mode_ran());
        }
        EXPECT_EQ(list_tree(outside), outside_tree);
        for (const std::string& damage : canary_damage(outside)) ADD_FAILURE() << damage;
        // Set-aside folders that hold a link stay (a link is never followed, nor removed
        // through), one per such case; the others are gone.
        std::size_t set_aside = 0;
        for (const std::wstring& name : names_in(root_))
            set_aside += name.find(L".old-") != std::wstring::npos;
        links_inside += std::string(c.what).find("replaced by a link") != std::string::npos &&
                        !c.folder_is_link;
        EXPECT_EQ(set_aside, links_inside);
        remove_canaries(outside);
    }
    // What holds links goes without following them; then the copies outside.
    for (const std::wstring& name : names_in(root_)) {
        if (name.find(L".old-") != std::wstring::npos) {
            EXPECT_TRUE(remove_tree_with_links(root_ + L"\\" + name));
        }
    }
    EXPECT_TRUE(remove_tree_with_links(folder));
}

// A folder whose index is checked on two threads (over 600 entries, each thread every second
// one): a file cut short is found whichever thread's share it is in, the first entries and the
// last alike, and the folder is unpacked again before the application runs.
TEST_F(CachedRun, DamageInALargeFolderIsFoundByEitherThread) {
    process_result first = run(cached_exe(L"cached_many"), L"report");
    ASSERT_EQ(first.exit_code, 0u) << first.err;
    const std::wstring folder = folder_of(first_probe_report(first.out).lib);
    const std::map<std::wstring, std::uint64_t> clean = list_tree(folder);
    ASSERT_GT(clean.size(), 600u);
    for (int i : {0, 1, 2, 3, 301, 598, 599}) {
        wchar_t name[96];
        std::swprintf(name, 96, L"part%d\\file-with-a-rather-long-name-%04d.txt", i / 100, i);
        SCOPED_TRACE(narrow(name));
        ASSERT_EQ(clean.count(name), 1u);
        write_file_bytes(folder + L"\\" + name, "");
        process_result again = run(cached_exe(L"cached_many"), L"report");
        EXPECT_EQ(again.exit_code, 0u) << again.err;
        EXPECT_EQ(folder_of(first_probe_report(again.out).lib), folder);
        EXPECT_FALSE(default_mode_ran());
        EXPECT_EQ(list_tree(folder), clean) << "the damaged folder was used";
    }
    EXPECT_TRUE(remove_tree(folder));
}

// Builds of one product installed in turn at the same place (the running one renamed
// aside first, as an installer does).
TEST_F(CachedRun, NewerBuildRemovesOlderBuildsUnlessInUse) {
    std::wstring here = make_fresh_directory(L"cache_install");
    std::wstring app = here + L"\\app.exe";
    int installs = 0;
    auto install = [&](const wchar_t* build) {
        if (file_exists(app)) {
            std::wstring aside = here + L"\\app.exe.old" + std::to_wstring(installs);
            ASSERT_TRUE(MoveFileExW(app.c_str(), aside.c_str(), 0));
        }
        ++installs;
        ASSERT_TRUE(CopyFileW(cached_exe(build).c_str(), app.c_str(), TRUE));
    };
    install(L"cached_probe");
    std::wstring old_folder = run_and_report(app);
    // The older build runs while the newer one starts: its folder stays.
    started_process old_run = start_process(
        app, {app}, isolated_run(temp_, L"touch=" + temp_ + L"\\old_started;sleep=4000"));
    for (int i = 0; i < 300 && !file_exists(temp_ + L"\\old_started"); ++i) Sleep(20);
    install(L"cached_probe_v2");
    std::wstring new_folder = run_and_report(app);
    EXPECT_NE(new_folder, old_folder);
    EXPECT_TRUE(directory_exists(old_folder)) << "in use";
    EXPECT_TRUE(file_exists(old_folder + L"\\probe.dll"));
    EXPECT_EQ(finish_process(old_run), 0u);
    // Now none runs: the next start of the newer build removes it.
    EXPECT_EQ(run_and_report(app), new_folder);
    EXPECT_FALSE(directory_exists(old_folder));
    EXPECT_EQ(names_in(root_), std::vector<std::wstring>{name_of(new_folder)});
    // And the other way round: the older build, put back, removes the newer one's.
    install(L"cached_probe");
    EXPECT_EQ(run_and_report(app), old_folder);
    EXPECT_EQ(names_in(root_), std::vector<std::wstring>{name_of(old_folder)});
    remove_tree(here);
}

// Leftovers of dead runs (a killed first start, a set-aside folder whose removal was cut
// off) are removed; those of live runs, other applications' folders and names of other
// forms stay.
TEST_F(CachedRun, LeftoversOfDeadRunsAreRemoved) {
    std::wstring folder = run_and_report(cached_exe(L"cached_probe"));
    std::wstring id_name = name_of(folder);
    std::wstring live = std::to_wstring(GetCurrentProcessId());
    const struct {
        std::wstring name;
        bool removed;
    } leftovers[] = {
        {id_name + L".tmp-4000000000-abcdefghijk", true},  // no such process
        {id_name + L".old-4000000001-abcdefghijk", true},
        {id_name + L".tmp-" + live + L"-abcdefghijk", false},  // this test is alive
        {id_name + L".tmp-04000000000-abcdefghijk", false},    // not the canonical id
        {id_name + L".tmp-4000000000-abcdefghij", false},      // random part too short
        // No such process, but its token is alive: a run that is not over.
        {id_name + L".tmp-4000000002-abcdefghijk", false},
        {L"other-app-" + id_name.substr(id_name.size() - 32), false},
        {L"cached-probe-" + std::wstring(32, L'A'), false},  // upper-case digits
    };
    hold_run_token((id_name + L".tmp-4000000002-abcdefghijk").c_str());
    for (const auto& l : leftovers) {
        ASSERT_TRUE(CreateDirectoryW((root_ + L"\\" + l.name).c_str(), nullptr)) << narrow(l.name);
        write_file_bytes(root_ + L"\\" + l.name + L"\\file", "x");
    }
    EXPECT_EQ(run_and_report(cached_exe(L"cached_probe")), folder);
    for (const auto& l : leftovers) {
        EXPECT_EQ(directory_exists(root_ + L"\\" + l.name), !l.removed) << narrow(l.name);
        if (!l.removed) remove_tree(root_ + L"\\" + l.name);
    }
}

// Where the cache can't be used, the run goes on in the default mode, with no message.
TEST_F(CachedRun, UnusableCacheFallsBackToTheDefaultMode) {
    const struct {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"no local application-data folder",
         [&] { ASSERT_TRUE(write_local_appdata_setting(appdata_ + L"\\missing\\deeper")); }},
        {"the cache root is a file",
         [&] {
             ASSERT_TRUE(write_local_appdata_setting(appdata_ + L"\\file_parent"));
             ASSERT_TRUE(CreateDirectoryW((appdata_ + L"\\file_parent").c_str(), nullptr));
             write_file_bytes(appdata_ + L"\\file_parent\\torvel", "not a folder");
         }},
        {"a file in the folder's place",
         [&] {
             ASSERT_TRUE(write_local_appdata_setting(appdata_ + L"\\file_folder"));
             ASSERT_TRUE(CreateDirectoryW((appdata_ + L"\\file_folder").c_str(), nullptr));
             ASSERT_TRUE(CreateDirectoryW((appdata_ + L"\\file_folder\\torvel").c_str(), nullptr));
             process_result probe_run = run(cached_exe(L"cached_probe"), L"report");
             std::wstring folder = folder_of(first_probe_report(probe_run.out).lib);
             ASSERT_TRUE(remove_tree(folder));
             write_file_bytes(folder, "not a folder");
         }},
        {"the cache root is a link",
         [&] {
             ASSERT_TRUE(write_local_appdata_setting(appdata_ + L"\\link_parent"));
             ASSERT_TRUE(CreateDirectoryW((appdata_ + L"\\link_parent").c_str(), nullptr));
             ASSERT_TRUE(CreateDirectoryW((appdata_ + L"\\elsewhere").c_str(), nullptr));
             ASSERT_TRUE(make_symbolic_link(appdata_ + L"\\link_parent\\torvel",
                                            appdata_ + L"\\elsewhere"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        remove_tree(temp_);
        temp_ = make_fresh_directory(L"cache_temp");
        process_result result = run(cached_exe(L"cached_probe"), L"report;exit=4294967295");
        EXPECT_EQ(result.exit_code, 0xFFFFFFFFu);
        EXPECT_EQ(result.err, "");
        probe_report report = first_probe_report(result.out);
        EXPECT_NE(report.lib.find("\\onefile_"), std::string::npos) << report.lib;
        EXPECT_NE(report.variable("TORVEL_ONEFILE_PARENT"), report.pid)
            << "a child, as in the default mode";
        EXPECT_FALSE(default_mode_ran()) << "the default mode's clean-up ran";
    }
    EXPECT_EQ(names_in(appdata_ + L"\\elsewhere"), std::vector<std::wstring>{})
        << "the cache was made through the link";
    remove_tree_with_links(appdata_ + L"\\link_parent");
    if (file_exists(appdata_ + L"\\file_parent\\torvel"))
        DeleteFileW((appdata_ + L"\\file_parent\\torvel").c_str());
}

// The "Local AppData" value is taken as the system gives it for the user: its variables
// from the user's environment (not from the environment the executable was started with),
// and made a full path (a component ending in "." names the folder without it).
TEST_F(CachedRun, CacheRootIsTheUsersFolderMadeFull) {
    const wchar_t* environment_key = L"Environment";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, environment_key, L"TORVEL_TEST_APPDATA", REG_SZ,
                              appdata_.c_str(),
                              static_cast<DWORD>((appdata_.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    std::wstring decoy = make_fresh_directory(L"cache_decoy");
    ASSERT_TRUE(CreateDirectoryW((appdata_ + L"\\sub").c_str(), nullptr));
    ASSERT_TRUE(write_local_appdata_setting(L"%TORVEL_TEST_APPDATA%\\sub."));
    process_options options = isolated_run(temp_, L"report");
    options.environment[L"TORVEL_TEST_APPDATA"] = decoy;
    process_result result =
        run_process(cached_exe(L"cached_probe"), {cached_exe(L"cached_probe")}, options);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    std::string lib = first_probe_report(result.out).lib;
    EXPECT_EQ(lib.rfind(narrow(appdata_ + L"\\sub\\torvel\\cached-probe-"), 0), 0u) << lib;
    EXPECT_EQ(names_in(decoy), std::vector<std::wstring>{});
    RegDeleteKeyValueW(HKEY_CURRENT_USER, environment_key, L"TORVEL_TEST_APPDATA");
    remove_tree(decoy);
}

// Products are told apart by where their executable is: two different products with the
// same cache name keep their folders; a newer build in the same place removes the older one.
TEST_F(CachedRun, OldBuildsAreRemovedOnlyForTheSameProduct) {
    std::wstring here = make_fresh_directory(L"cache_product_here");
    std::wstring there = make_fresh_directory(L"cache_product_there");
    ASSERT_TRUE(
        CopyFileW(cached_exe(L"cached_probe").c_str(), (here + L"\\app.exe").c_str(), FALSE));
    ASSERT_TRUE(
        CopyFileW(cached_exe(L"cached_probe_v2").c_str(), (there + L"\\app.exe").c_str(), FALSE));
    std::wstring first = run_and_report(here + L"\\app.exe");
    std::wstring second = run_and_report(there + L"\\app.exe");
    ASSERT_NE(first, second);
    EXPECT_EQ(run_and_report(here + L"\\app.exe"), first);
    EXPECT_TRUE(directory_exists(first));
    EXPECT_TRUE(directory_exists(second)) << "another product's folder was removed";
    // The upgrade in place: the newer build where the older one was.
    ASSERT_TRUE(
        CopyFileW(cached_exe(L"cached_probe_v2").c_str(), (here + L"\\app.exe").c_str(), FALSE));
    EXPECT_EQ(run_and_report(here + L"\\app.exe"), second);
    EXPECT_FALSE(directory_exists(first)) << "the older build stays";
    remove_tree(here);
    remove_tree(there);
}

TEST(OldBuilds, OtherBuildFolderNames) {
    const wchar_t* own = L"app-0123456789abcdef0123456789abcdef";
    const struct {
        const wchar_t* name;
        bool other;
    } cases[] = {
        {L"app-fedcba9876543210fedcba9876543210", true},
        {L"app-0123456789abcdef0123456789abcdef", false},   // the own build
        {L"app-FEDCBA9876543210FEDCBA9876543210", false},   // not as written
        {L"app-fedcba9876543210fedcba987654321", false},    // one digit short
        {L"app-fedcba9876543210fedcba98765432100", false},  // one too many
        {L"app-fedcba9876543210fedcba9876543210.tmp-1-abcdefghijk", false},
        {L"apx-fedcba9876543210fedcba9876543210", false},
        {L"app-x-fedcba9876543210fedcba9876543210", false},  // another application
        {L"ap-fedcba9876543210fedcba9876543210", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_other_build_folder(c.name, own), c.other) << narrow(c.name);
}

}  // namespace

namespace {

// A cached executable whose record 0 is a program (the probe as a program,
// tests/fixtures/probe_program.cpp): the cached folder's program is started and waited for.
class CachedProgram : public CachedRun {};

std::wstring parent_of(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L'\\'));
}

TEST_F(CachedProgram, FirstAndWarmStartRunTheCachedProgramAndRemoveNothing) {
    const std::wstring exe = cached_exe(L"cached_program");
    std::wstring folder;
    FILETIME written{};
    const std::uint32_t codes[] = {0x80000001u, 7, 0xFFFFFFFFu};
    for (std::uint32_t code : codes) {
        SCOPED_TRACE(code);
        process_result result =
            run(exe, L"report;exit=" + std::to_wstring(code), {L"two words", L"q\"uote"});
        EXPECT_EQ(result.exit_code, code) << result.err;
        probe_report seen = first_probe_report(result.out);
        ASSERT_EQ(seen.arguments.size(), 3u) << result.out;
        EXPECT_EQ(narrow(seen.arguments[0]), seen.lib);
        EXPECT_EQ(seen.arguments[1], L"two words");
        EXPECT_EQ(seen.arguments[2], L"q\"uote");
        EXPECT_EQ(name_of(widen(seen.lib)), L"probe_program.exe");
        EXPECT_EQ(parent_of(folder_of(seen.lib)), root_) << seen.lib;
        if (folder.empty()) {
            folder = folder_of(seen.lib);
            written = identity_of(widen(seen.lib)).ftLastWriteTime;
        }
        EXPECT_EQ(folder_of(seen.lib), folder) << "one folder for every start";
        FILETIME now = identity_of(widen(seen.lib)).ftLastWriteTime;
        EXPECT_EQ(CompareFileTime(&now, &written), 0) << "unpacked again";
        // The program is the launcher's child, with the cached run's variables.
        EXPECT_NE(seen.pid, std::to_string(result.process_id));
        EXPECT_EQ(seen.variable("TORVEL_ONEFILE_PARENT"), std::to_string(result.process_id));
        EXPECT_EQ(seen.variable("TORVEL_ONEFILE_RANDOM"), "(absent)");
        EXPECT_EQ(seen.variable("TORVEL_ORIGINAL_ARGV0"), narrow(exe));
        EXPECT_TRUE(directory_exists(folder)) << "the cached folder stays";
        EXPECT_FALSE(default_mode_ran());
    }
}

// What the user typed as argument 0 reaches the program as TORVEL_ORIGINAL_ARGV0, also when it
// is not the executable's path: the cached run's own argument 0 is the module's name, and the
// program's start publishes the variable again.
TEST_F(CachedProgram, TypedArgumentZeroReachesTheProgram) {
    process_result result =
        run_process(cached_exe(L"cached_program"), {L"typed name"}, isolated_run(temp_, L"report"));
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(first_probe_report(result.out).variable("TORVEL_ORIGINAL_ARGV0"), "typed name");
}

// The program starts its packed executable again: the new process runs the program from the
// same cached folder.
TEST_F(CachedProgram, ProgramStartingItselfAgainRunsFromTheSameFolder) {
    const std::wstring exe = cached_exe(L"cached_program");
    process_options options = isolated_run(temp_, L"report;again=INNER;exit=6");
    options.environment[L"INNER"] = L"report;exit=3";
    process_result result = run_process(exe, {exe}, options);
    EXPECT_EQ(result.exit_code, 6u) << result.err;
    std::vector<probe_report> reports = parse_probe_reports(result.out);
    ASSERT_EQ(reports.size(), 2u) << result.out;
    EXPECT_EQ(reports[1].lib, reports[0].lib);
    EXPECT_NE(reports[1].pid, reports[0].pid);
    EXPECT_EQ(reports[1].variable("TORVEL_ONEFILE_PARENT"), std::to_string(result.process_id));
    EXPECT_NE(result.out.find("again-status 3\n"), std::string::npos) << result.out;
    EXPECT_FALSE(default_mode_ran());
}

// Ctrl+C: the program gets it and gives its own code within the grace, as in the default
// mode; the cached folder stays.
TEST_F(CachedProgram, CtrlCGivesTheProgramsOwnCodeAndTheFolderStays) {
    std::wstring folder =
        folder_of(first_probe_report(run(cached_exe(L"cached_program"), L"report").out).lib);
    std::wstring started = temp_ + L"\\started";
    driven_run r = drive(cached_exe(L"cached_program"), 1, L"file=" + started, temp_,
                         L"on-ctrl=500:42;touch=" + started + L";sleep=30000;exit=5");
    ASSERT_TRUE(r.launcher_ended) << r.driver.out << r.driver.err;
    EXPECT_TRUE(r.child_at_event) << r.driver.out;
    EXPECT_EQ(r.child_exit, 42u) << std::hex << r.child_exit;
    EXPECT_EQ(r.launcher_exit, 42u) << std::hex << r.launcher_exit;
    EXPECT_NE(GetFileAttributesW((folder + L"\\probe_program.exe").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(default_mode_ran());
}

}  // namespace
