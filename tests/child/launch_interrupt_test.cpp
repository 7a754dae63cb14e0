// A console event that comes while the parent is about to start its child: either
// the handler finds the child's handle (and gives it its grace), or no child is
// started at all. Called directly, on real threads, with a real child process; in a
// program of its own, since the event's mark stays for the life of the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "child/cleanup.h"
#include "child/launch.h"
#include "base/run_state.h"
#include "tests/child/sleeper.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

DWORD WINAPI send_ctrl_c(void*) {
    console_control_handler(CTRL_C_EVENT);
    return 0;
}

}  // namespace

TEST(LaunchInterrupted, AnEventDuringTheStartWaitsForTheHandleThenNoChildIsStarted) {
    // unpacking_started stays false: the clean-up has nothing to delete here.
    ASSERT_TRUE(begin_child_launch());
    HANDLE handler = CreateThread(nullptr, 0, send_ctrl_c, nullptr, 0, nullptr);
    ASSERT_NE(handler, nullptr);
    // The handler can't take the slot while the child is being started.
    EXPECT_EQ(WaitForSingleObject(handler, 300), static_cast<DWORD>(WAIT_TIMEOUT));

    HANDLE child = start_sleeper(200, 9);
    ASSERT_NE(child, nullptr);
    HANDLE slot_copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), child, GetCurrentProcess(), &slot_copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    finish_child_launch(slot_copy);

    // Now the handler finds the child, which ends by itself within the grace.
    ASSERT_EQ(WaitForSingleObject(handler, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(handler);
    WaitForSingleObject(child, 10000);
    DWORD code = 0;
    GetExitCodeProcess(child, &code);
    EXPECT_EQ(code, 9u);
    CloseHandle(child);
    release_child_process();
    EXPECT_EQ(child_process_handle, nullptr);

    // From then on the parent starts no child.
    EXPECT_FALSE(begin_child_launch());
    static wchar_t argument0[] = L"launcher.exe";
    static wchar_t* arguments[] = {argument0, nullptr};
    program_argument_count = 1;
    program_arguments = arguments;
    EXPECT_EQ(launch_child(), interrupted_status);
    EXPECT_EQ(child_process_handle, nullptr);
}
