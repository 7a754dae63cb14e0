// The run's supervision from outside: a parent killed at random moments leaves no
// child running, the processes that the application starts outlive it, a launcher
// started inside someone else's job runs as before, and the end of the session stops
// the run as a console event does.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fs/run_token.h"
#include "tests/robustness/robustness_support.h"
#include "tests/support/files.h"
#include "tests/support/probe_runs.h"
#include "tests/support/process.h"
#include "tests/support/symbolic_link.h"

namespace {

std::uint32_t seed() {
    const char* value = std::getenv("TORVEL_ROBUSTNESS_SEED");
    return value != nullptr ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : 1u;
}

std::uint32_t finish(started_process& run, unsigned timeout_ms = 60000) {
    return finish_process(run, timeout_ms);
}

void kill(started_process& run) {
    TerminateProcess(run.process, 0xDEAD);
    finish(run);
}

std::wstring large_executable() {
    return build_artifact(L"tests/supervise/interrupted_unpack.exe");
}

TEST(KilledParent, NoChildOutlivesAParentKilledAtARandomMoment) {
    probe_copy p(L"killed");
    // A large record keeps the parent unpacking for a while: kills land there too.
    std::wstring large_image = L"killed_large_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    copy_file(large_executable(), p.dir + L"\\" + large_image);
    std::mt19937 random(seed());
    struct {
        const wchar_t* what;
        std::wstring image;
        unsigned runs, latest_ms;
    } kinds[] = {{L"while starting or running the child", p.image, 12, 800},
                 {L"while unpacking", large_image, 3, 400}};
    for (const auto& kind : kinds) {
        for (unsigned i = 0; i < kind.runs; ++i) {
            unsigned delay = std::uniform_int_distribution<unsigned>(0, kind.latest_ms)(random);
            SCOPED_TRACE(narrow(kind.what) + ", killed after " + std::to_string(delay) + " ms");
            started_process run = start_process(p.dir + L"\\" + kind.image, {kind.image},
                                                isolated_run(p.temp, L"sleep=30000"));
            ASSERT_NE(run.process, nullptr);
            Sleep(delay);
            kill(run);
            EXPECT_TRUE(wait_until([&] { return processes_named(kind.image).empty(); }, 1000))
                << processes_named(kind.image).size() << " left running";
        }
    }
    // What the killed runs left in the temporary folder is not this test's subject.
    for (const std::wstring& left : onefile_directories(p.temp)) remove_tree(left);
    remove_tree(p.dir);
}

TEST(KilledParent, ProcessesThatTheApplicationStartedOutliveIt) {
    probe_copy p(L"outlive");
    std::wstring ready = p.dir + L"\\ready", go = p.dir + L"\\go";
    process_options options = isolated_run(p.temp, L"spawn=TORVEL_TEST_INNER");
    options.environment[L"TORVEL_TEST_INNER"] = L"touch=" + ready + L";wait=" + go + L";exit=3";
    started_process run = start_process(p.exe, {p.exe}, options);
    ASSERT_NE(run.process, nullptr);
    ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 60000));
    std::uint32_t parent = run.id;
    kill(run);
    // The child goes with its parent; what it started stays, on its own.
    ASSERT_TRUE(wait_until([&] { return processes_named(p.image).size() == 1; }, 1000))
        << processes_named(p.image).size() << " running";
    process_entry left = processes_named(p.image)[0];
    EXPECT_NE(left.id, parent);
    EXPECT_NE(left.parent_id, parent);  // the child's, not the parent's
    write_file_bytes(go, "");
    EXPECT_TRUE(wait_until([&] { return processes_named(p.image).empty(); }, 10000));
    for (const std::wstring& folder : onefile_directories(p.temp)) remove_tree(folder);
    remove_tree(p.dir);
}

TEST(KilledParent, ALauncherInsideAJobOfItsCallerRunsAsBefore) {
    probe_copy p(L"in_job");
    for (DWORD limits :
         {DWORD{0}, DWORD{JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK}}) {
        SCOPED_TRACE("caller's job limits " + std::to_string(limits));
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = limits;
        ASSERT_TRUE(
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
        started_process run = start_process(
            p.exe, {p.exe}, isolated_run(p.temp, L"sleep=200;exit=7"), true /* suspended */);
        ASSERT_NE(run.process, nullptr);
        ASSERT_TRUE(AssignProcessToJobObject(job, run.process));
        ResumeThread(run.thread);
        EXPECT_EQ(finish(run), 7u);
        EXPECT_TRUE(onefile_directories(p.temp).empty());
        EXPECT_TRUE(processes_named(p.image).empty());
        CloseHandle(job);
    }
    remove_tree(p.dir);
}

// --- The folders of dead runs -----------------------------------------------------

// A process id that no process has now.
DWORD unused_process_id() {
    for (DWORD id = 0xFFFFFFF0;; id -= 4) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (process == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) return id;
        if (process != nullptr) CloseHandle(process);
    }
}

std::wstring target_name(const std::wstring& id, const std::wstring& time,
                         const std::wstring& random) {
    return L"onefile_" + id + L"_" + time + L"_" + random;
}

void make_folder_with_files(const std::wstring& path) {
    CreateDirectoryW(path.c_str(), nullptr);
    write_file_bytes(path + L"\\app.dll", "library");
    CreateDirectoryW((path + L"\\data").c_str(), nullptr);
    write_file_bytes(path + L"\\data\\notes.txt", "notes");
}

TEST(DeadRuns, LaterRunsRemoveTheFoldersOfDeadRunsAndNothingElse) {
    probe_copy p(L"sweep");
    std::wstring go = p.dir + L"\\go";
    // Runs that stay alive meanwhile, in run_code.
    std::vector<started_process> live;
    for (int i = 0; i < 3; ++i) {
        std::wstring ready = p.dir + L"\\ready" + std::to_wstring(i);
        live.push_back(start_process(
            p.exe, {p.exe},
            isolated_run(
                p.temp, L"touch=" + ready + L";wait=" + go + L";exit=" + std::to_wstring(20 + i))));
        ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 60000));
    }
    std::map<std::wstring, bool> expected = list_directory(p.temp);
    ASSERT_EQ(expected.size(), 3u);

    // Twenty runs killed at random moments (each sweeps at its start as well).
    std::mt19937 random(seed());
    for (int i = 0; i < 20; ++i) {
        started_process run = start_process(p.exe, {p.exe}, isolated_run(p.temp, L"sleep=30000"));
        ASSERT_NE(run.process, nullptr);
        Sleep(std::uniform_int_distribution<unsigned>(0, 600)(random));
        kill(run);
    }

    // What must stay: names near the form, a live process's folder, a file, a link.
    const std::wstring dead = std::to_wstring(unused_process_id());
    for (const std::wstring& name : std::vector<std::wstring>{
             target_name(dead, L"123456", L"abcdefghij"),          // ten random characters
             target_name(dead, L"123456", L"abcdefghijkl"),        // twelve
             target_name(dead, L"12345", L"abcdefghijk"),          // five digits of time
             target_name(L"0" + dead, L"123456", L"abcdefghijk"),  // a leading zero
             target_name(dead, L"123456", L"abcdefghij~"),         // not of the random alphabet
             target_name(dead, L"123456", L"abcdefghijk") + L".old",
             L"Onefile_" + dead + L"_123456_abcdefghijk",
             std::wstring(L"onefile__123456_abcdefghijk"),
             std::wstring(L"onefile_removing_x_123456_abcdefghijk"),
             // This process: alive, and created before the folder.
             target_name(std::to_wstring(GetCurrentProcessId()), L"123456", L"abcdefghijk"),
             // No such process, but the run's token is alive (held here): not over, and
             // neither is a folder taken over under its name.
             target_name(dead, L"444444", L"abcdefghijk"),
             L"onefile_removing_" + dead + L"_555555_abcdefghijk",
         }) {
        make_folder_with_files(p.temp + L"\\" + name);
        expected[name] = true;
    }
    hold_run_token(target_name(dead, L"444444", L"abcdefghijk").c_str());
    hold_run_token(target_name(dead, L"555555", L"abcdefghijk").c_str());
    std::wstring file_name = target_name(dead, L"654321", L"abcdefghijk");
    write_file_bytes(p.temp + L"\\" + file_name, "a file, not a folder");
    expected[file_name] = false;
    std::wstring canary = p.dir + L"\\canary";
    make_folder_with_files(canary);
    std::wstring link_name = target_name(dead, L"777777", L"abcdefghijk");
    bool linked = CreateSymbolicLinkW((p.temp + L"\\" + link_name).c_str(), canary.c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY) != FALSE;
    // Wine 8 makes such a link without an entry that the listing shows: then there is
    // nothing to see here (the sweep only meets what the listing shows).
    linked = linked && list_directory(p.temp).count(link_name) == 1;
    if (linked) expected[link_name] = true;
    // A live process created after its folder was: the id was reused, the run is dead.
    // (A rename keeps the folder's creation time.)
    std::wstring early = p.temp + L"\\early";
    make_folder_with_files(early);
    Sleep(100);
    started_process reuser = start_process(build_artifact(L"bin/child_helper.exe"),
                                           {L"child_helper", L"sleep", L"60000", L"0"}, {});
    ASSERT_NE(reuser.process, nullptr);
    std::wstring reused =
        p.temp + L"\\" + target_name(std::to_wstring(reuser.id), L"111111", L"ABCDEFGHIJK");
    ASSERT_TRUE(MoveFileW(early.c_str(), reused.c_str()));
    // A dead run's folder (its token gone, no process of its id) from which a process that the
    // run left running still runs its program: in use, left.
    const std::wstring running_name = target_name(dead, L"888888", L"abcdefghijk");
    const std::wstring running_folder = p.temp + L"\\" + running_name;
    make_folder_with_files(running_folder);
    ASSERT_TRUE(CopyFileW(build_artifact(L"bin/child_helper.exe").c_str(),
                          (running_folder + L"\\helper.exe").c_str(), TRUE));
    started_process left_running =
        start_process(running_folder + L"\\helper.exe", {L"helper", L"sleep", L"60000", L"0"}, {});
    ASSERT_NE(left_running.process, nullptr);
    expected[running_name] = true;
    make_folder_with_files(p.temp + L"\\" + target_name(dead, L"222222", L"a-b_c-d_e-f"));
    make_folder_with_files(p.temp + L"\\onefile_removing_" + dead + L"_333333_abcdefghijk");

    // Each start removes a few: some normal runs in a row remove them all.
    int runs = 0;
    for (; runs < 8 && list_directory(p.temp) != expected; ++runs) {
        process_result r = run_process(p.exe, {p.exe}, isolated_run(p.temp, L"exit=0"));
        ASSERT_EQ(r.exit_code, 0u) << r.err;
    }
    EXPECT_EQ(list_directory(p.temp), expected) << "after " << runs << " normal runs";
    EXPECT_EQ(list_tree(canary).size(), 2u);
    std::printf("normal runs that removed every dead run's folder: %d\n", runs);

    // The live runs were left alone: they finish as they would have.
    write_file_bytes(go, "");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(finish(live[static_cast<std::size_t>(i)]), 20u + i);
    kill(reuser);
    EXPECT_EQ(list_tree(running_folder).size(), 3u) << "the running program's folder was emptied";
    kill(left_running);
    if (linked) RemoveDirectoryW((p.temp + L"\\" + link_name).c_str());
    remove_tree(p.dir);
}

// A dead run's folder that holds what no removal can take (under Wine, a Unix link: Wine
// would delete what it points to) is set out of the sweep's way once, so that later starts
// don't walk it again; the link's target stays intact.
TEST(DeadRuns, AFolderThatCantBeRemovedIsSetAsideOnce) {
    if (!running_under_wine()) GTEST_SKIP() << "Windows removes a link as a link";
    probe_copy p(L"sweep_kept");
    const std::wstring dead = std::to_wstring(unused_process_id());
    const std::wstring rest = dead + L"_123456_abcdefghijk";
    std::wstring folder = p.temp + L"\\onefile_" + rest;
    make_folder_with_files(folder);
    std::wstring canary = p.dir + L"\\canary";
    make_folder_with_files(canary);
    ASSERT_TRUE(make_symbolic_link(folder + L"\\link", canary));

    process_result r = run_process(p.exe, {p.exe}, isolated_run(p.temp, L"exit=0"));
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    std::map<std::wstring, bool> expected{{L"onefile_kept_" + rest, true}};
    EXPECT_EQ(list_directory(p.temp), expected);
    EXPECT_EQ(list_tree(canary).size(), 2u);
    std::wstring kept = p.temp + L"\\onefile_kept_" + rest;
    EXPECT_EQ(list_directory(kept).size(), 1u);  // the link alone
    r = run_process(p.exe, {p.exe}, isolated_run(p.temp, L"exit=0"));
    EXPECT_EQ(list_directory(p.temp), expected);
    remove_tree_with_links(kept);
    remove_tree(p.dir);
}

// A live run whose folder looks older than its process (the application set the folder's
// times; Wine reports a folder's last write as its creation) is not taken for a dead run
// whose process id was reused: its token is alive.
TEST(DeadRuns, ALiveRunWhoseFolderLooksOldIsLeft) {
    probe_copy p(L"sweep_old");
    std::wstring ready = p.dir + L"\\ready", go = p.dir + L"\\go";
    started_process live = start_process(
        p.exe, {p.exe}, isolated_run(p.temp, L"touch=" + ready + L";wait=" + go + L";exit=21"));
    ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 60000));
    std::map<std::wstring, bool> folders = list_directory(p.temp);
    ASSERT_EQ(folders.size(), 1u);
    std::wstring folder = p.temp + L"\\" + folders.begin()->first;
    HANDLE handle = CreateFileW(folder.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    SYSTEMTIME old_time{2001, 1, 1, 1, 0, 0, 0, 0};
    FILETIME old_file_time;
    SystemTimeToFileTime(&old_time, &old_file_time);
    EXPECT_TRUE(SetFileTime(handle, &old_file_time, &old_file_time, &old_file_time));
    CloseHandle(handle);

    process_result r = run_process(p.exe, {p.exe}, isolated_run(p.temp, L"exit=0"));
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_TRUE(directory_exists(folder));
    EXPECT_FALSE(list_tree(folder).empty());  // with its files
    write_file_bytes(go, "");
    EXPECT_EQ(finish(live), 21u);
    EXPECT_FALSE(directory_exists(folder));
    remove_tree(p.dir);
}

}  // namespace
