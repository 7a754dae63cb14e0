// The stop, called directly as the run and the system call it: the run's steps on a thread of
// the test (as the run thread takes them), the console handler on another (as the system's
// handler thread calls it), with real child processes and real trees on disk. A stop ends its
// process, so each case runs in a death test's process of its own; inside one, a check that
// fails ends the process with a status of its own (check_failed).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "base/file_identity.h"
#include "base/run_state.h"
#include "supervise/session_end.h"
#include "supervise/stop.h"
#include "tests/supervise/sleeper.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

constexpr int check_failed = 0xBAD;
void check(bool condition) {
    if (!condition) ExitProcess(check_failed);
}

// A stop ends the process, so it runs in a death test's process of its own; gtest starts
// that process by running the test again from its start. Its tree must be where the test
// looks afterwards: named after the process that runs the tests, which the death test's
// process inherits through this variable.
const std::wstring test_owner = [] {
    wchar_t value[32];
    if (GetEnvironmentVariableW(L"TORVEL_TEST_OWNER", value, 32) == 0) {
        SetEnvironmentVariableW(L"TORVEL_TEST_OWNER",
                                std::to_wstring(GetCurrentProcessId()).c_str());
        return std::to_wstring(GetCurrentProcessId());
    }
    return std::wstring(value);
}();

// A tree as the parent would have unpacked it, under a name the death test's process and the
// test agree on.
std::wstring fixed_tree(const std::wstring& name) {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    std::wstring root = std::wstring(temp) + L"torvel_test_stop_" + test_owner + L"_" + name;
    CreateDirectoryW(root.c_str(), nullptr);
    write_file_bytes(root + L"\\app.dll", "library");
    CreateDirectoryW((root + L"\\data").c_str(), nullptr);
    write_file_bytes(root + L"\\data\\file.txt", "content");
    return root;
}

// In a death test's process: the stop watches, and the run holds root as its folder.
void watch_and_hold(const std::wstring& root) {
    start_stop_watch();
    enter_unpacking();
    HANDLE handle = open_as_itself(root.c_str(), FILE_READ_ATTRIBUTES);
    file_identity identity{};
    check(handle != INVALID_HANDLE_VALUE && identity_of(handle, &identity));
    CloseHandle(handle);
    hold_run_folder(root.c_str(), identity);
}

// The console handler on a thread of its own, as the system calls it.
HANDLE send_event(DWORD event) {
    return CreateThread(
        nullptr, 0,
        [](void* e) -> DWORD {
            return static_cast<DWORD>(
                stop_console_handler(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(e))));
        },
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(event)), 0, nullptr);
}

// A child started suspended, as launch_child starts it, and published.
PROCESS_INFORMATION start_child(unsigned ms, unsigned code) {
    PROCESS_INFORMATION child = start_suspended_sleeper(ms, code);
    check(child.hProcess != nullptr);
    check(publish_child(child.hProcess, child.hThread));
    ResumeThread(child.hThread);
    CloseHandle(child.hThread);
    return child;
}

class StopTest : public testing::Test {
  protected:
    void TearDown() override {
        for (const std::wstring& root : trees_) remove_tree(root);
    }
    std::wstring tree(const std::wstring& name) {
        trees_.push_back(fixed_tree(name));
        return trees_.back();
    }
    std::vector<std::wstring> trees_;
};

TEST_F(StopTest, OtherEventsAndEventsWithNothingToStopArePassedOn) {
    std::wstring root = tree(L"other");
    EXPECT_EXIT(
        {
            // Before the watch: nothing to stop.
            check(stop_console_handler(CTRL_C_EVENT) == FALSE);
            watch_and_hold(root);
            for (DWORD event : {3u, 4u, 7u, 100u, 0xFFFFFFFFu})
                check(stop_console_handler(event) == FALSE);
            // Once the run has ended, a late Ctrl+C is taken and stops nothing: the run's status
            // stands (the last handler would have ended the process as interrupted).
            end_of_run();
            check(!directory_exists(root));
            check(stop_console_handler(CTRL_C_EVENT) == TRUE);
            Sleep(500);
            std::exit(7);
        },
        testing::ExitedWithCode(7), "");
}

// Ctrl+C and Ctrl+Break return at once; close, log-off and shutdown only once the stop is
// over (the system ends the process when they return): their thread never sees the end.
TEST_F(StopTest, TheFiveEventsStopTheRunFromTheStopsOwnThread) {
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT,
                        CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE("event " + std::to_string(event));
        std::wstring root = tree(L"event_" + std::to_wstring(event));
        EXPECT_EXIT(
            {
                watch_and_hold(root);
                // A child that takes a second to end: the stop gives it its grace.
                start_child(1000, 9);
                HANDLE handler = send_event(event);
                DWORD waited = WaitForSingleObject(handler, 300);
                bool returns_at_once = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
                check(waited == (returns_at_once ? WAIT_OBJECT_0 : WAIT_TIMEOUT));
                Sleep(60000);  // the stop ends the process long before
            },
            testing::ExitedWithCode(9), "");
        EXPECT_FALSE(directory_exists(root));
    }
}

// The status a stop ends the run with, in each state of the child.
TEST_F(StopTest, AStopEndsTheRunWithTheChildsOwnCodeOrInterrupted) {
    const struct {
        const char* what;
        int child_ms;         // the child's sleep; -1: no child was started
        unsigned child_code;  // its own exit code
        bool ended_first;     // the run read its code before the stop
        bool program;         // a program, not the launcher's own child
        bool entered;         // the launcher's own child said its application starts
        std::uint32_t status;
    } cases[] = {
        {"no child started", -1, 0, false, false, true, interrupted_status},
        {"child ends within the grace", 300, 7, false, false, true, 7},
        {"child ended and read already", 0, 42, true, false, true, 42},
        {"child ends with a code above 2^31", 300, 0xC0000005, false, false, true, 0xC0000005},
        {"child outlives the grace", 60000, 5, false, false, true, interrupted_status},
        {"program ends with 0 after the stop", 300, 0, false, true, false, interrupted_status},
        {"program ends with its own code", 300, 8, false, true, false, 8},
        {"own child ends with 0 before run_code", 300, 0, false, false, false, interrupted_status},
        {"own child's application ends with 0", 300, 0, false, false, true, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring root = tree(L"status_" + std::to_wstring(index++));
        ULONGLONG start = GetTickCount64();
        EXPECT_EXIT(
            {
                watch_and_hold(root);
                if (c.child_ms >= 0) {
                    if (c.program) child_is_program();
                    // What the launcher's own child does just before run_code, here in the
                    // parent's own process, which names itself as the parent.
                    if (c.entered) {
                        SetEnvironmentVariableW(L"TORVEL_ONEFILE_PARENT",
                                                std::to_wstring(GetCurrentProcessId()).c_str());
                        check(enter_application_unless_stopped());
                    }
                    enter_child_start();
                    PROCESS_INFORMATION child =
                        start_child(static_cast<unsigned>(c.child_ms), c.child_code);
                    if (c.ended_first) {
                        WaitForSingleObject(child.hProcess, INFINITE);
                        child_ended(child.hProcess, c.child_code);
                    }
                }
                send_event(CTRL_C_EVENT);
                Sleep(60000);  // the stop ends the process long before
            },
            testing::ExitedWithCode(static_cast<int>(c.status)), "");
        EXPECT_FALSE(directory_exists(root));
        if (c.child_ms > 1000) {
            EXPECT_GE(GetTickCount64() - start, child_grace_ms - 100);
        }
    }
}

TEST_F(StopTest, TwoCtrlCsAndACloseDuringTheStopEndTheRunOnce) {
    std::wstring root = tree(L"two");
    EXPECT_EXIT(
        {
            watch_and_hold(root);
            enter_child_start();
            start_child(60000, 5);
            send_event(CTRL_C_EVENT);
            send_event(CTRL_C_EVENT);
            Sleep(200);
            // A close while the stop gives the child its grace: its handler waits for the
            // stop; had it returned, this thread would end the process with its own status.
            HANDLE close = send_event(CTRL_CLOSE_EVENT);
            WaitForSingleObject(close, INFINITE);
            ExitProcess(check_failed);
        },
        testing::ExitedWithCode(static_cast<int>(interrupted_status)), "");
    EXPECT_FALSE(directory_exists(root));
}

// A child created while the stop is beginning: it is terminated before any of its code runs
// (it would have written its file), and the run thread parks.
TEST_F(StopTest, AChildCreatedAfterTheStopBeganNeverRuns) {
    std::wstring root = tree(L"unrun");
    std::wstring marker = root + L"_ran";
    DeleteFileW(marker.c_str());
    EXPECT_EXIT(
        {
            watch_and_hold(root);
            enter_child_start();
            send_event(CTRL_C_EVENT);
            Sleep(300);  // the stop has begun, and waits for the start to settle
            PROCESS_INFORMATION child = start_suspended_holder(marker);
            check(child.hProcess != nullptr);
            publish_child(child.hProcess, child.hThread);  // parks: does not return
            ExitProcess(check_failed);
        },
        testing::ExitedWithCode(static_cast<int>(interrupted_status)), "");
    EXPECT_FALSE(file_exists(marker));
    EXPECT_FALSE(directory_exists(root));
}

// Whatever holds the run thread (a child start that never returns, a write that never ends),
// the stop ends the process within its bounds.
TEST_F(StopTest, AStuckRunThreadHoldsNoStopUp) {
    const struct {
        const char* what;
        bool starting;  // stuck in the child's start; otherwise in a write
        DWORD at_most_ms;
    } cases[] = {
        {"a start that never returns", true, child_grace_ms + 3000},
        {"a write that never returns", false, stop_park_ms + 3000},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring root = tree(L"stuck_" + std::to_wstring(index++));
        ULONGLONG start = GetTickCount64();
        EXPECT_EXIT(
            {
                watch_and_hold(root);
                if (c.starting) enter_child_start();
                send_event(CTRL_C_EVENT);
                Sleep(INFINITE);  // the run thread, stuck in the system
            },
            testing::ExitedWithCode(static_cast<int>(interrupted_status)), "");
        EXPECT_LE(GetTickCount64() - start, c.at_most_ms);
        EXPECT_FALSE(directory_exists(root));
    }
}

// Whatever the run thread returns or reports once a stop has begun, the process ends with the
// stop's status, after the stop's clean-up; without a stop, an end by a fatal report removes
// the folder the run held.
TEST_F(StopTest, TheRunsEndWaitsForAStopOrCleansUpItself) {
    std::wstring stopped = tree(L"end_stopped");
    EXPECT_EXIT(
        {
            watch_and_hold(stopped);
            enter_child_start();
            start_child(1500, 7);
            send_event(CTRL_C_EVENT);
            Sleep(200);
            std::exit(2);  // as a fatal report would
        },
        testing::ExitedWithCode(7), "");
    EXPECT_FALSE(directory_exists(stopped));
    std::wstring reported = tree(L"end_reported");
    EXPECT_EXIT(
        {
            watch_and_hold(reported);
            std::exit(2);
        },
        testing::ExitedWithCode(2), "");
    EXPECT_FALSE(directory_exists(reported));
}

TEST_F(StopTest, TheRunsEndRetriesAFileHeldOpenForAboutTwoSeconds) {
    std::wstring root = tree(L"held");
    EXPECT_EXIT(
        {
            watch_and_hold(root);
            HANDLE held = CreateFileW((root + L"\\data\\file.txt").c_str(), GENERIC_READ,
                                      0 /* no sharing */, nullptr, OPEN_EXISTING, 0, nullptr);
            check(held != INVALID_HANDLE_VALUE);
            ULONGLONG start = GetTickCount64();
            end_of_run();
            ULONGLONG spent = GetTickCount64() - start;
            // 20 pauses of 100 ms between the 21 attempts.
            check(spent >= delete_retry_limit * delete_retry_delay_ms - 50);
            check(file_exists(root + L"\\data\\file.txt"));
            CloseHandle(held);
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
}

// The session-end window of this process, or null.
HWND own_session_end_window() {
    struct search {
        DWORD id;
        HWND found;
    } s{GetCurrentProcessId(), nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<search*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t name[64] = {};
            GetClassNameW(window, name, 64);
            if (owner == s->id && std::wcscmp(name, session_end_window_class) == 0)
                s->found = window;
            return s->found == nullptr;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// The end of the session, as the hidden window hears of it. Under Wine, `wineboot
// --end-session` sends the end-session messages to every top-level window, as a log-off
// does; an end that is cancelled (WM_ENDSESSION with FALSE) is sent by the test. The window
// is the launcher's own code, started here as the stop starts it on Windows (under Wine the
// stop leaves it out: see supervise/session_end.h).
TEST_F(StopTest, TheEndOfTheSessionStopsTheRunAsAConsoleEventDoes) {
    constexpr int cancelled_and_still_running = 0x5AFE;
    const struct {
        const char* what;
        const wchar_t* name;
        bool ends;
        unsigned child_ms;
        int status;
    } cases[] = {
        {"child ends within the grace", L"session_grace", true, 1500, 7},
        {"child outlives the grace", L"session_past", true, 60000,
         static_cast<int>(interrupted_status)},
        {"the end is cancelled", L"session_cancelled", false, 60000, cancelled_and_still_running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring root = tree(c.name);
        EXPECT_EXIT(
            {
                watch_and_hold(root);
                enter_child_start();
                PROCESS_INFORMATION child = start_child(c.child_ms, 7);
                watch_for_session_end(request_stop_and_wait);
                HWND window = nullptr;
                for (int i = 0; i < 1000 && (window = own_session_end_window()) == nullptr; ++i)
                    Sleep(10);
                if (window == nullptr) ExitProcess(0xBAD);
                if (c.ends) {
                    process_result wineboot = run_process(L"C:\\windows\\system32\\wineboot.exe",
                                                          {L"wineboot", L"--end-session"});
                    ExitProcess(0xBAD0000 |
                                wineboot.exit_code);  // the stop ends the process before
                }
                DWORD_PTR answer = 0;
                SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                    5000, &answer);
                if (answer != TRUE) ExitProcess(0xBAD1);  // the launcher never holds the session up
                SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                    5000, &answer);
                Sleep(500);
                bool untouched = directory_exists(root) &&
                                 WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT;
                TerminateProcess(child.hProcess, 0);
                ExitProcess(untouched ? cancelled_and_still_running : 0xBAD2);
            },
            testing::ExitedWithCode(c.status), "");
        EXPECT_EQ(directory_exists(root), !c.ends);
    }
}

}  // namespace
