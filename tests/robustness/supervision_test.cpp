// The run's supervision from outside: a parent killed at random moments leaves no
// child running, the processes that the application starts outlive it, a launcher
// started inside someone else's job runs as before, and the end of the session stops
// the run as a console event does.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "child/cleanup.h"
#include "child/session_end.h"
#include "tests/robustness/robustness_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

std::uint32_t seed() {
    const char* value = std::getenv("TORVEL_ROBUSTNESS_SEED");
    return value != nullptr ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : 1u;
}

// Waits for a started run to end (killing it after timeout_ms) and closes its handles.
std::uint32_t finish(started_process& run, unsigned timeout_ms = 60000) {
    if (WaitForSingleObject(run.process, timeout_ms) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "run " << run.id << " did not end";
        TerminateProcess(run.process, 0xDEAD);
        WaitForSingleObject(run.process, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(run.process, &code);
    CloseHandle(run.process);
    CloseHandle(run.thread);
    run = {};
    return code;
}

void kill(started_process& run) {
    TerminateProcess(run.process, 0xDEAD);
    finish(run);
}

std::wstring large_executable() { return build_artifact(L"tests/child/interrupted_unpack.exe"); }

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
                                                options_with_temp(p.temp, L"sleep=30000"));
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
    process_options options = options_with_temp(p.temp, L"spawn=TORVEL_TEST_INNER");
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
    for (DWORD limits : {DWORD{0}, DWORD{JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK}}) {
        SCOPED_TRACE("caller's job limits " + std::to_string(limits));
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = limits;
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
        started_process run = start_process(p.exe, {p.exe}, options_with_temp(p.temp, L"sleep=200;exit=7"),
                                            true /* suspended */);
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

// --- The end of the session -----------------------------------------------------
// Under Wine, `wineboot --end-session` sends the end-session messages to every
// top-level window of the prefix, as a log-off does (with a display driver that can
// make windows: scripts/setup chooses Wine's null driver on a machine without one).

HWND session_end_window_of(std::uint32_t process_id) {
    struct search {
        std::uint32_t id;
        HWND found;
    } s{process_id, nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<search*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t name[64] = {};
            GetClassNameW(window, name, 64);
            if (owner == s->id && std::wstring(name) == session_end_window_class) s->found = window;
            return s->found == nullptr;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

TEST(SessionEnd, TheEndOfTheSessionStopsTheRunAsAConsoleEventDoes) {
    probe_copy p(L"session");
    std::wstring ready = p.dir + L"\\ready";
    const struct {
        const char* what;
        const wchar_t* actions;
        bool ends;  // the session ends, or (sent by the test) its end was cancelled
        std::uint32_t status;
        unsigned at_least_ms;
    } cases[] = {
        {"child ends within the grace", L";sleep=1500;exit=7", true, 7, 1000},
        {"child outlives the grace", L";sleep=60000;exit=5", true, interrupted_status, child_grace_ms - 100},
        {"the end is cancelled", L";sleep=1500;exit=7", false, 7, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(ready.c_str());
        started_process run =
            start_process(p.exe, {p.exe}, options_with_temp(p.temp, L"touch=" + ready + c.actions));
        ASSERT_NE(run.process, nullptr);
        ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 60000));
        HWND window = nullptr;
        ASSERT_TRUE(wait_until([&] { return (window = session_end_window_of(run.id)) != nullptr; }, 10000));
        ULONGLONG start = GetTickCount64();
        if (c.ends) {
            process_result wineboot =
                run_process(L"C:\\windows\\system32\\wineboot.exe", {L"wineboot", L"--end-session"});
            EXPECT_EQ(wineboot.exit_code, 0u) << wineboot.err;
        } else {
            DWORD_PTR answer = 0;
            ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                                            &answer));
            EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));  // the launcher never holds the session up
            ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                                            &answer));
        }
        EXPECT_EQ(finish(run), c.status) << std::hex << c.status;
        EXPECT_GE(GetTickCount64() - start + 100, c.at_least_ms);
        EXPECT_TRUE(onefile_directories(p.temp).empty());
        EXPECT_TRUE(wait_until([&] { return processes_named(p.image).empty(); }, 1000));
    }
    remove_tree(p.dir);
}

}  // namespace
