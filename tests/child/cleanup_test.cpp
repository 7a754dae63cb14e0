// The console control handler and the shutdown clean-up, called directly (as the
// system's handler threads would call them) with real child processes and real trees
// on disk. The run state that the launcher's parent role sets up (target directory,
// unpacking_started, the published child handle) is set up the same way here.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

#include "child/cleanup.h"
#include "base/run_state.h"
#include "tests/child/sleeper.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

// A tree as the parent would have unpacked it; becomes the target directory.
std::wstring make_target_tree() {
    std::wstring root = make_fresh_directory(L"cleanup");
    write_file_bytes(root + L"\\app.dll", "library");
    CreateDirectoryW((root + L"\\data").c_str(), nullptr);
    CreateDirectoryW((root + L"\\data\\deep").c_str(), nullptr);
    write_file_bytes(root + L"\\data\\deep\\file.txt", "content");
    std::wcscpy(target_directory, root.c_str());
    return root;
}

// The slot gets a duplicate, which release_child_process closes; the test keeps its own.
void publish_copy(HANDLE process) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    publish_child_process(copy);
}

DWORD exit_code_of(HANDLE process) {
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process, &code);
    return code;
}

// console_control_handler on a thread of its own, as the system runs it.
struct handler_call {
    DWORD event;
    std::atomic<int> result{-1};
    HANDLE thread = nullptr;
};

DWORD WINAPI run_handler(void* parameter) {
    auto* call = static_cast<handler_call*>(parameter);
    call->result = console_control_handler(call->event);
    return 0;
}

void start_handler(handler_call* call) {
    call->thread = CreateThread(nullptr, 0, run_handler, call, 0, nullptr);
}

bool finish_handler(handler_call* call, DWORD timeout_ms = 30000) {
    bool done = WaitForSingleObject(call->thread, timeout_ms) == WAIT_OBJECT_0;
    CloseHandle(call->thread);
    return done;
}

class CleanupTest : public testing::Test {
  protected:
    void SetUp() override {
        unpacking_started.store(true);
        ASSERT_EQ(child_process_handle, nullptr);
    }
    void TearDown() override {
        release_child_process();
        for (const std::wstring& root : trees_) remove_tree(root);
    }
    std::wstring tree() {
        trees_.push_back(make_target_tree());
        return trees_.back();
    }
    std::vector<std::wstring> trees_;
};

TEST_F(CleanupTest, HandlerCleansUpForTheFiveEventsAndIgnoresAllOthers) {
    const struct {
        DWORD event;
        bool cleans_up;
    } cases[] = {
        {CTRL_C_EVENT, true},       {CTRL_BREAK_EVENT, true},    {CTRL_CLOSE_EVENT, true},
        {3, false},                 {4, false},                  {CTRL_LOGOFF_EVENT, true},
        {CTRL_SHUTDOWN_EVENT, true}, {7, false},                 {100, false},
        {0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("event " + std::to_string(c.event));
        std::wstring root = tree();
        EXPECT_EQ(console_control_handler(c.event), FALSE);
        if (c.cleans_up) {
            EXPECT_FALSE(directory_exists(root));
        } else {
            EXPECT_EQ(list_tree(root).size(), 2u);
        }
    }
}

TEST_F(CleanupTest, EventBeforeUnpackingDeletesNothing) {
    std::wstring root = tree();
    unpacking_started.store(false);
    EXPECT_EQ(console_control_handler(CTRL_C_EVENT), FALSE);
    EXPECT_EQ(list_tree(root).size(), 2u);
}

TEST_F(CleanupTest, ChildThatEndsWithinTheGraceKeepsItsExitCode) {
    std::wstring root = tree();
    HANDLE child = start_sleeper(300, 7);
    ASSERT_NE(child, nullptr);
    publish_copy(child);
    HANDLE published = child_process_handle;
    EXPECT_EQ(console_control_handler(CTRL_C_EVENT), FALSE);
    EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code_of(child), 7u);
    EXPECT_FALSE(directory_exists(root));
    // The clean-up leaves the handle open in its slot; only the main thread closes it.
    EXPECT_EQ(child_process_handle, published);
    EXPECT_EQ(exit_code_of(published), 7u);
    release_child_process();
    EXPECT_EQ(child_process_handle, nullptr);
    CloseHandle(child);
}

TEST_F(CleanupTest, ChildStillRunningAfterTheGraceIsTerminatedBeforeTheMainThreadClosesIt) {
    std::wstring root = tree();
    HANDLE child = start_sleeper(60000, 5);
    ASSERT_NE(child, nullptr);
    publish_copy(child);
    ULONGLONG start = GetTickCount64();
    handler_call call{CTRL_CLOSE_EVENT};
    start_handler(&call);
    Sleep(500);  // the handler is now in its bounded wait with the borrowed handle
    // The main thread, done waiting, closes the handle: not while the clean-up uses it.
    release_child_process();
    ULONGLONG released = GetTickCount64() - start;
    EXPECT_EQ(child_process_handle, nullptr);
    EXPECT_GE(released, child_grace_ms - 100);  // the child had its grace first
    // Had the handle been closed under the handler, its termination would have failed
    // and the child would still be running.
    EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code_of(child), child_terminate_code);
    ASSERT_TRUE(finish_handler(&call));
    EXPECT_EQ(call.result, FALSE);
    EXPECT_FALSE(directory_exists(root));
    CloseHandle(child);
}

TEST_F(CleanupTest, TwoEventsAtOnceBothCleanUp) {
    std::wstring root = tree();
    HANDLE child = start_sleeper(60000, 5);
    ASSERT_NE(child, nullptr);
    publish_copy(child);
    handler_call first{CTRL_C_EVENT};
    handler_call second{CTRL_BREAK_EVENT};
    start_handler(&first);
    start_handler(&second);
    ASSERT_TRUE(finish_handler(&first));
    ASSERT_TRUE(finish_handler(&second));
    EXPECT_EQ(first.result, FALSE);
    EXPECT_EQ(second.result, FALSE);
    EXPECT_EQ(exit_code_of(child), child_terminate_code);
    EXPECT_FALSE(directory_exists(root));
    // The main thread's own clean-up afterwards finds nothing left to do.
    release_child_process();
    shutdown_cleanup();
    EXPECT_FALSE(directory_exists(root));
    CloseHandle(child);
}

TEST_F(CleanupTest, FileHeldOpenMakesTheDeletionGiveUpAfter21Attempts) {
    std::wstring root = tree();
    HANDLE held = CreateFileW((root + L"\\data\\deep\\file.txt").c_str(), GENERIC_READ, 0 /* no sharing */,
                              nullptr, OPEN_EXISTING, 0, nullptr);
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
    HANDLE held = CreateFileW((root + L"\\data\\deep\\file.txt").c_str(), GENERIC_READ, 0 /* no sharing */,
                              nullptr, OPEN_EXISTING, 0, nullptr);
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
    std::wcscpy(target_directory, file.c_str());
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, 0 /* no sharing */, nullptr, OPEN_EXISTING, 0, nullptr);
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
    shutdown_cleanup();
    EXPECT_FALSE(directory_exists(root));
    // The temporary folder that holds the target directory stays.
    EXPECT_TRUE(directory_exists(root.substr(0, root.rfind(L'\\'))));
}

}  // namespace
