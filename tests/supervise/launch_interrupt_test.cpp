// A stop that comes while the parent is about to start its child: either the stop
// finds the child's handle (and gives it its grace), or no child is started at all.
// Called directly, on real threads, with a real child process. A stop ends its
// process, so each case runs in a death test's process of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "supervise/cleanup.h"
#include "supervise/launch.h"
#include "base/run_state.h"
#include "tests/supervise/sleeper.h"

namespace {

// A check inside a death test's process: a failure ends it with a status of its own.
constexpr int check_failed = 0xBAD;
void check(bool condition) {
    if (!condition) ExitProcess(check_failed);
}

void set_program_arguments() {
    static wchar_t argument0[] = L"launcher.exe";
    static wchar_t* arguments[] = {argument0, nullptr};
    program_argument_count = 1;
    program_arguments = arguments;
}

}  // namespace

TEST(LaunchInterrupted, AStopDuringTheStartWaitsForTheHandleThenGivesTheChildItsGrace) {
    // unpacking_started stays false: the stop has nothing to delete here.
    EXPECT_EXIT(
        {
            check(begin_child_launch());
            HANDLE stop = CreateThread(nullptr, 0, stop_on_this_thread, nullptr, 0, nullptr);
            // The stop can't take the slot while the child is being started.
            check(WaitForSingleObject(stop, 300) == WAIT_TIMEOUT);
            HANDLE child = start_sleeper(200, 9);
            HANDLE slot_copy = nullptr;
            DuplicateHandle(GetCurrentProcess(), child, GetCurrentProcess(), &slot_copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            finish_child_launch(slot_copy);
            // Now the stop finds the child, which ends by itself within the grace: the
            // run ends with the child's own code.
            Sleep(60000);
        },
        testing::ExitedWithCode(9), "");
}

TEST(LaunchInterrupted, AStopBeforeTheStartKeepsTheChildFromStarting) {
    EXPECT_EXIT(
        {
            hold_process_end_for_stops();
            CreateThread(nullptr, 0, stop_on_this_thread, nullptr, 0, nullptr);
            while (begin_child_launch()) {  // until the stop has begun
                finish_child_launch(nullptr);
                Sleep(1);
            }
            set_program_arguments();
            check(launch_child() == interrupted_status);
            // The main thread's own end, after launch_child, waits for the stop.
            std::exit(0);
        },
        testing::ExitedWithCode(static_cast<int>(interrupted_status)), "");
}
