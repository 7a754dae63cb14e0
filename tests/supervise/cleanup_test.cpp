// The console control handler, the stops and the shutdown clean-up, called directly
// (as the system's handler threads would call them) with real child processes and real
// trees on disk; the session-end window, made by the launcher's own code in the test's
// process. The run state that the launcher's parent role sets up (target directory,
// unpacking_started, the child handle stored after the launch) is set up the same way
// here. A stop ends its process: those tests run in death tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "supervise/cleanup.h"
#include "supervise/session_end.h"
#include "base/run_state.h"
#include "tests/supervise/sleeper.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

// root becomes the target directory, with the identity that the record loop takes when it
// makes the folder.
void make_target_directory(const std::wstring& root) {
    std::wcscpy(target_directory, root.c_str());
    HANDLE handle = open_as_itself(root.c_str(), FILE_READ_ATTRIBUTES);
    target_directory_made.store(handle != INVALID_HANDLE_VALUE &&
                                identity_of(handle, &target_directory_identity));
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// A tree as the parent would have unpacked it; becomes the target directory.
std::wstring make_target_tree() {
    std::wstring root = make_fresh_directory(L"cleanup");
    write_file_bytes(root + L"\\app.dll", "library");
    CreateDirectoryW((root + L"\\data").c_str(), nullptr);
    CreateDirectoryW((root + L"\\data\\deep").c_str(), nullptr);
    write_file_bytes(root + L"\\data\\deep\\file.txt", "content");
    make_target_directory(root);
    return root;
}

// The slot gets a duplicate, which release_child_process closes; the test keeps its
// own. Stored as the main thread stores it after starting the child.
HANDLE publish_copy(HANDLE process) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    EXPECT_TRUE(begin_child_launch());
    finish_child_launch(copy);
    return copy;
}

bool handle_is_open(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

DWORD exit_code_of(HANDLE process) {
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process, &code);
    return code;
}

// A function on a thread of its own, as the system runs a handler.
template <typename Function>
HANDLE start_thread(Function* function) {
    return CreateThread(
        nullptr, 0, [](void* f) -> DWORD { return (*static_cast<Function*>(f))(); }, function, 0,
        nullptr);
}

DWORD thread_result(HANDLE thread, DWORD timeout_ms = 30000) {
    DWORD result = 0xFFFFFFFF;
    if (WaitForSingleObject(thread, timeout_ms) == WAIT_OBJECT_0)
        GetExitCodeThread(thread, &result);
    CloseHandle(thread);
    return result;
}

// A stop ends the process, so it runs in a death test's process of its own; gtest
// starts that process by running the test again from its start. Its tree must be
// where the test looks afterwards: named after the process that runs the tests, which
// the death test's process inherits through this variable.
const std::wstring test_owner = [] {
    wchar_t value[32];
    if (GetEnvironmentVariableW(L"TORVEL_TEST_OWNER", value, 32) == 0) {
        SetEnvironmentVariableW(L"TORVEL_TEST_OWNER",
                                std::to_wstring(GetCurrentProcessId()).c_str());
        return std::to_wstring(GetCurrentProcessId());
    }
    return std::wstring(value);
}();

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

// In a death test's process: the run state of a parent that has unpacked into root.
void become_parent_of(const std::wstring& root, bool unpacked = true) {
    make_target_directory(root);
    unpacking_started.store(unpacked);
}

class CleanupTest : public testing::Test {
  protected:
    void SetUp() override { unpacking_started.store(true); }
    void TearDown() override {
        release_child_process(0);
        for (const std::wstring& root : trees_) remove_tree(root);
    }
    std::wstring tree() {
        trees_.push_back(make_target_tree());
        return trees_.back();
    }
    std::wstring stop_tree(const std::wstring& name) {
        trees_.push_back(fixed_tree(name));
        return trees_.back();
    }
    std::vector<std::wstring> trees_;
};

TEST_F(CleanupTest, HandlerPassesOnEveryOtherEventAndDoesNothing) {
    for (DWORD event : {3u, 4u, 7u, 100u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("event " + std::to_string(event));
        std::wstring root = tree();
        EXPECT_EQ(console_control_handler(event), FALSE);
        EXPECT_EQ(list_tree(root).size(), 2u);
    }
}

TEST_F(CleanupTest, HandlerStopsTheRunForTheFiveEvents) {
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT,
                        CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE("event " + std::to_string(event));
        std::wstring root = stop_tree(L"event_" + std::to_wstring(event));
        // No child was started: the run ends as interrupted, after the clean-up.
        EXPECT_EXIT(
            {
                become_parent_of(root);
                console_control_handler(event);
            },
            testing::ExitedWithCode(static_cast<int>(interrupted_status)), "");
        EXPECT_FALSE(directory_exists(root));
    }
}

// The status a stop ends the run with, in each state of the child.
TEST_F(CleanupTest, StopEndsTheRunWithTheChildsOwnCodeOrInterrupted) {
    const struct {
        const char* what;
        const wchar_t* name;
        int child_ms;         // the child's sleep; -1: no child was started
        unsigned child_code;  // its own exit code
        bool released;        // the main thread has read its code and closed it
        bool unpacked;
        std::uint32_t status;
    } cases[] = {
        {"no child started", L"none", -1, 0, false, true, interrupted_status},
        {"before unpacking", L"early", -1, 0, false, false, interrupted_status},
        {"child ends within the grace", L"grace", 300, 7, false, true, 7},
        {"child ended and read already", L"ended", 0, 42, true, true, 42},
        {"child ends with a code above 2^31", L"high", 300, 0xC0000005, false, true, 0xC0000005},
        {"child outlives the grace", L"outlives", 60000, 5, false, true, interrupted_status},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring root = stop_tree(c.name);
        ULONGLONG start = GetTickCount64();
        EXPECT_EXIT(
            {
                become_parent_of(root, c.unpacked);
                if (c.child_ms >= 0) {
                    HANDLE child = start_sleeper(static_cast<unsigned>(c.child_ms), c.child_code);
                    publish_copy(child);
                    if (c.released) {
                        WaitForSingleObject(child, INFINITE);
                        release_child_process(exit_code_of(child));
                    }
                }
                CreateThread(nullptr, 0, stop_on_this_thread, nullptr, 0, nullptr);
                Sleep(60000);  // the stop ends the process long before
            },
            testing::ExitedWithCode(static_cast<int>(c.status)), "");
        EXPECT_EQ(directory_exists(root), !c.unpacked);
        if (c.child_ms > 1000) {
            EXPECT_GE(GetTickCount64() - start, child_grace_ms - 100);
        }
    }
}

TEST_F(CleanupTest, TwoStopsAtOnceEndTheRunOnceWithOneStatus) {
    std::wstring root = stop_tree(L"two");
    EXPECT_EXIT(
        {
            become_parent_of(root);
            publish_copy(start_sleeper(60000, 5));
            CreateThread(nullptr, 0, stop_on_this_thread, nullptr, 0, nullptr);
            CreateThread(nullptr, 0, stop_on_this_thread, nullptr, 0, nullptr);
            Sleep(60000);  // the stop ends the process long before
        },
        testing::ExitedWithCode(static_cast<int>(interrupted_status)), "");
    EXPECT_FALSE(directory_exists(root));
}

// Whatever the main thread returns or reports once a stop has begun, the process ends
// with the stop's status, after the stop's clean-up.
TEST_F(CleanupTest, MainThreadsEndWaitsForAStopThatHasBegun) {
    std::wstring root = stop_tree(L"main_end");
    EXPECT_EXIT(
        {
            become_parent_of(root);
            hold_process_end_for_stops();
            publish_copy(start_sleeper(1500, 7));
            CreateThread(nullptr, 0, stop_on_this_thread, nullptr, 0, nullptr);
            Sleep(200);
            std::exit(2);  // as a fatal report would
        },
        testing::ExitedWithCode(7), "");
    EXPECT_FALSE(directory_exists(root));
    // Without a stop, the main thread's end is its own.
    EXPECT_EXIT(
        {
            hold_process_end_for_stops();
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
}

TEST_F(CleanupTest, ChildThatEndsWithinTheGraceKeepsItsExitCode) {
    HANDLE child = start_sleeper(300, 7);
    ASSERT_NE(child, nullptr);
    HANDLE published = publish_copy(child);
    EXPECT_EQ(shutdown_cleanup_child_step(), 7u);
    EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code_of(child), 7u);
    // The clean-up leaves the handle open in its slot; only the main thread closes it.
    EXPECT_TRUE(handle_is_open(published));
    release_child_process(7);
    EXPECT_FALSE(handle_is_open(published));
    CloseHandle(child);
}

TEST_F(CleanupTest, ChildStillRunningAfterTheGraceIsTerminatedBeforeTheMainThreadClosesIt) {
    HANDLE child = start_sleeper(60000, 5);
    ASSERT_NE(child, nullptr);
    publish_copy(child);
    ULONGLONG start = GetTickCount64();
    auto child_step = [] { return static_cast<DWORD>(shutdown_cleanup_child_step()); };
    HANDLE handler = start_thread(&child_step);
    Sleep(500);  // the handler is now in its bounded wait with the borrowed handle
    // The main thread, done waiting, closes the handle: not while the clean-up uses it.
    release_child_process(0);
    ULONGLONG released = GetTickCount64() - start;
    EXPECT_GE(released, child_grace_ms - 100);  // the child had its grace first
    // Had the handle been closed under the handler, its termination would have failed
    // and the child would still be running.
    EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code_of(child), interrupted_status);
    EXPECT_EQ(thread_result(handler), interrupted_status);
    CloseHandle(child);
}

TEST_F(CleanupTest, TwoCleanUpsAtOnceBothFinish) {
    std::wstring root = tree();
    HANDLE child = start_sleeper(60000, 5);
    ASSERT_NE(child, nullptr);
    publish_copy(child);
    auto cleanup = [] {
        shutdown_cleanup();
        return DWORD{0};
    };
    HANDLE first = start_thread(&cleanup);
    HANDLE second = start_thread(&cleanup);
    EXPECT_EQ(thread_result(first), 0u);
    EXPECT_EQ(thread_result(second), 0u);
    EXPECT_EQ(exit_code_of(child), interrupted_status);
    EXPECT_FALSE(directory_exists(root));
    // The main thread's own clean-up afterwards finds nothing left to do.
    release_child_process(child_terminate_code);
    shutdown_cleanup();
    EXPECT_FALSE(directory_exists(root));
    CloseHandle(child);
}

TEST_F(CleanupTest, FileHeldOpenMakesTheDeletionGiveUpAfter21Attempts) {
    std::wstring root = tree();
    HANDLE held = CreateFileW((root + L"\\data\\deep\\file.txt").c_str(), GENERIC_READ,
                              0 /* no sharing */, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ULONGLONG start = GetTickCount64();
    shutdown_cleanup();
    ULONGLONG spent = GetTickCount64() - start;
    // 20 pauses of 100 ms between the 21 attempts (20 attempts would pause 1900 ms).
    EXPECT_GE(spent, delete_retry_limit * delete_retry_delay_ms - 50);
    EXPECT_TRUE(file_exists(root + L"\\data\\deep\\file.txt"));
    CloseHandle(held);
}

TEST_F(CleanupTest, LaterAttemptRemovesTheTreeOnceTheFileIsReleased) {
    std::wstring root = tree();
    HANDLE held = CreateFileW((root + L"\\data\\deep\\file.txt").c_str(), GENERIC_READ,
                              0 /* no sharing */, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    HANDLE releaser = CreateThread(
        nullptr, 0,
        [](void* file) -> DWORD {
            Sleep(500);
            CloseHandle(static_cast<HANDLE>(file));
            return 0;
        },
        held, 0, nullptr);
    shutdown_cleanup();
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    EXPECT_FALSE(directory_exists(root));
}

TEST_F(CleanupTest, TargetPathThatIsAFileStopsAfterOneAttempt) {
    std::wstring root = tree();
    std::wstring file = root + L"\\app.dll";
    make_target_directory(file);
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, 0 /* no sharing */, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ULONGLONG start = GetTickCount64();
    shutdown_cleanup();
    ULONGLONG spent = GetTickCount64() - start;
    // No pause: the check after the first attempt finds no directory. (Retrying would
    // take 20 pauses of 100 ms.)
    EXPECT_LT(spent, 1000u);
    EXPECT_TRUE(file_exists(file));
    CloseHandle(held);
}

TEST_F(CleanupTest, FinalCleanUpAfterTheChildEndedRemovesTheTree) {
    std::wstring root = tree();
    ULONGLONG start = GetTickCount64();
    shutdown_cleanup();
    ULONGLONG spent = GetTickCount64() - start;
    EXPECT_FALSE(directory_exists(root));
    // Nothing held: the check after the first attempt ends the deletion, with no pause.
    // (Going on through the retries would take 20 pauses of 100 ms.)
    EXPECT_LT(spent, delete_retry_limit * delete_retry_delay_ms / 2);
    // The temporary folder that holds the target directory stays.
    EXPECT_TRUE(directory_exists(root.substr(0, root.rfind(L'\\'))));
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
// does; an end that is cancelled (WM_ENDSESSION with FALSE) is sent by the test. The
// window is the launcher's own code, started here as the run sequence starts it on
// Windows (under Wine the run sequence leaves it out: see supervise/session_end.h).
TEST_F(CleanupTest, TheEndOfTheSessionStopsTheRunAsAConsoleEventDoes) {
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
        std::wstring root = stop_tree(c.name);
        EXPECT_EXIT(
            {
                become_parent_of(root);
                HANDLE child = start_sleeper(c.child_ms, 7);
                publish_copy(child);
                watch_for_session_end(stop_run);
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
                bool untouched =
                    directory_exists(root) && WaitForSingleObject(child, 0) == WAIT_TIMEOUT;
                TerminateProcess(child, 0);
                ExitProcess(untouched ? cancelled_and_still_running : 0xBAD2);
            },
            testing::ExitedWithCode(c.status), "");
        EXPECT_EQ(directory_exists(root), !c.ends);
    }
}

}  // namespace
