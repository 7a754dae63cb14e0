// Console control events sent by the system to a running launcher
// (tests/support/console_events.h): the system calls the launcher's handler on a thread
// of its own, and the child's handlers as well.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/console_events.h"
#include "tests/support/files.h"
#include "tests/support/probe_runs.h"
#include "tests/support/process.h"

namespace {

std::wstring probe_exe() { return build_artifact(L"fixtures/probe.exe"); }

constexpr std::uint32_t interrupted = interrupted_status_code;

class ConsoleEventTest : public testing::Test {
  protected:
    void SetUp() override {
        temp_ = make_fresh_directory(L"console");
        markers_ = make_fresh_directory(L"console_markers");
        started_ = markers_ + L"\\started";
    }
    void TearDown() override {
        remove_tree(temp_);
        remove_tree(markers_);
    }
    std::wstring temp_, markers_, started_;
};

TEST_F(ConsoleEventTest, CtrlCWhileTheChildRunsEndsBothAndRemovesTheTree) {
    driven_run run = drive(probe_exe(), 1, L"file=" + started_, temp_,
                           L"touch=" + started_ + L";sleep=30000;exit=5");
    ASSERT_TRUE(run.launcher_ended) << run.driver.out << run.driver.err;
    ASSERT_TRUE(run.child_at_event) << run.driver.out;
    // The child got the event too and its default handling ended it (0 under Wine,
    // the interrupted status on Windows): it ended by itself, so its status is the run's.
    EXPECT_TRUE(run.child_exit == 0 || run.child_exit == interrupted)
        << std::hex << run.child_exit << "\n"
        << run.driver.out;
    EXPECT_EQ(run.launcher_exit, run.child_exit) << run.driver.out;
    expect_nothing_left(temp_);
}

// An application that catches Ctrl+C, cleans up and exits with a code of its own: the
// run's status is that code every time, never the system's default handling racing the
// launcher's own return. One that takes longer than the grace is terminated: the run
// fails, it never looks like a success.
TEST_F(ConsoleEventTest, ApplicationThatCatchesCtrlCGivesItsOwnCodeOrEndsAsInterrupted) {
    const struct {
        const char* what;
        int runs;
        const wchar_t* on_ctrl;  // the application's clean-up time and code
        std::uint32_t status;    // the child's and the run's
        unsigned child_at_least_ms;
    } cases[] = {
        {"clean-up within the grace", 10, L"on-ctrl=1000:42", 42, 0},
        {"clean-up past the grace", 2, L"on-ctrl=20000:42", interrupted, 4900},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < c.runs; ++i) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(i));
            DeleteFileW(started_.c_str());
            driven_run run =
                drive(probe_exe(), 1, L"file=" + started_, temp_,
                      std::wstring(c.on_ctrl) + L";touch=" + started_ + L";sleep=30000;exit=5");
            ASSERT_TRUE(run.launcher_ended) << run.driver.out << run.driver.err;
            ASSERT_TRUE(run.child_at_event) << run.driver.out;
            EXPECT_EQ(run.child_exit, c.status) << std::hex << run.child_exit;
            EXPECT_GE(run.child_ended_ms, c.child_at_least_ms);
            EXPECT_EQ(run.launcher_exit, c.status) << std::hex << run.launcher_exit;
            expect_nothing_left(temp_);
        }
    }
}

// An application that started hears of the stop from Ctrl+C once: from the console, or, where
// the console never reached its process, from its own process. Under Wine a child created as
// the console sent the event is not on the console's list yet while its parent hears of the
// event only after the child has called run_code; an application that leaves the console is the
// same case, every time. Its handler returns at once and its clean-up outlasts the wait before
// its process tells it, so that a second call would be logged.
TEST_F(ConsoleEventTest, AnApplicationIsToldOfCtrlCOnceWhetherOrNotTheConsoleReachedIt) {
    const struct {
        const char* what;
        const wchar_t* before_start;
    } cases[] = {
        {"on the console", L""},
        {"off the console", L"free-console;"},
    };
    std::wstring log = markers_ + L"\\ctrl.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(started_.c_str());
        DeleteFileW(log.c_str());
        driven_run run = drive(probe_exe(), 1, L"file=" + started_, temp_,
                               L"ctrl-log=" + log + L";on-ctrl-return=1500:42;" + c.before_start +
                                   L"touch=" + started_ + L";sleep=30000;exit=5");
        ASSERT_TRUE(run.launcher_ended) << run.driver.out << run.driver.err;
        EXPECT_EQ(run.launcher_exit, 42u) << std::hex << run.launcher_exit << "\n"
                                          << run.driver.out;
        EXPECT_EQ(read_file_bytes(log), "ctrl 0\n");
        expect_nothing_left(temp_);
    }
}

// An application without a handler of its own, run in the executable's own process (a cached
// executable's warm start: no parent watches it), while a thread of it loads a library with a
// C runtime: Ctrl+C ends the process as interrupted. Under Wine, a last handler that ended the
// process from the console's own thread waited for the loader's lock while the load waited for
// the console's: the process hung for ever.
TEST_F(ConsoleEventTest, CtrlCEndsAnApplicationInTheOwnProcessWhileItLoadsALibrary) {
    std::wstring exe = build_artifact(L"fixtures/stop_soak_cached.exe");
    process_result placed = run_process(exe, {exe}, isolated_run(temp_, L"exit=0"));
    ASSERT_EQ(placed.exit_code, 0u) << placed.err;
    driven_run run = drive(exe, 1, L"file=" + started_, temp_,
                           L"load-loop=ucrtbase.dll;touch=" + started_ + L";sleep=30000;exit=5");
    ASSERT_TRUE(run.launcher_ended) << "hung:\n" << run.driver.out << run.driver.err;
    EXPECT_EQ(run.launcher_exit, interrupted) << std::hex << run.launcher_exit;
    EXPECT_EQ(names_in(temp_), std::vector<std::wstring>{L"soak-cache"});
}

TEST_F(ConsoleEventTest, ChildThatIgnoresTheEventIsTerminatedAfterTheGrace) {
    driven_run run = drive(probe_exe(), 1, L"file=" + started_, temp_,
                           L"ignore-ctrl;touch=" + started_ + L";sleep=60000;exit=5");
    ASSERT_TRUE(run.launcher_ended) << run.driver.out << run.driver.err;
    ASSERT_TRUE(run.child_at_event) << run.driver.out;
    EXPECT_EQ(run.child_exit, interrupted) << std::hex << run.child_exit;  // not its own 5
    EXPECT_GE(run.child_ended_ms, 4900u);  // after its 5 seconds of grace
    EXPECT_EQ(run.launcher_exit, interrupted) << std::hex << run.launcher_exit;
    expect_nothing_left(temp_);
}

TEST_F(ConsoleEventTest, TwoEventsAtOnceEndTheRunOnce) {
    driven_run run = drive(probe_exe(), 2, L"file=" + started_, temp_,
                           L"ignore-ctrl;touch=" + started_ + L";sleep=60000;exit=5");
    ASSERT_TRUE(run.launcher_ended) << run.driver.out << run.driver.err;
    ASSERT_TRUE(run.child_at_event) << run.driver.out;
    EXPECT_EQ(run.child_exit, interrupted) << std::hex << run.child_exit;
    EXPECT_GE(run.child_ended_ms, 4900u);
    EXPECT_EQ(run.launcher_exit, interrupted) << std::hex << run.launcher_exit;
    expect_nothing_left(temp_);
}

// A stop while one large record is being written: the writer stops between chunks and
// closes the file, so the clean-up removes the folder whatever the record's size. Zeros decode
// far faster than they are written, so the decoding thread's ring is full when the event comes.
TEST_F(ConsoleEventTest, CtrlCDuringALargeRecordEndsTheRunAsInterruptedAfterTheCleanUp) {
    // interrupted_unpack holds probe.dll, a\first.txt and b\large.bin, several GiB of
    // zeros; the event comes once b\large.bin exists, while it is being written.
    std::wstring ran = markers_ + L"\\ran";
    driven_run run =
        drive(build_artifact(L"tests/supervise/interrupted_unpack.exe"), 1,
              L"entry=" + temp_ + L"|b\\large.bin", temp_, L"touch=" + ran + L";exit=5");
    ASSERT_TRUE(run.launcher_ended) << run.driver.out << run.driver.err;
    EXPECT_EQ(run.launcher_exit, interrupted) << std::hex << run.launcher_exit;
    EXPECT_EQ(run.driver.err, "");
    EXPECT_FALSE(file_exists(ran)) << "the main library ran";
    expect_nothing_left(temp_);
}

// A stop while written files wait in the close pool: the clean-up closes them before it
// removes the folder, so nothing stays that a handle kept from deletion. Run by the ctest
// entry child_console_slow_closes, whose Wine processes have every close of a file in a
// folder named slow_closes made slow (bench/slow_close.c): the pool holds more open files
// than its workers close while the removal's retries last. Skipped elsewhere.
TEST_F(ConsoleEventTest, CtrlCWhileClosesArePendingRemovesEveryFile) {
    if (std::getenv("TORVEL_SLOW_CLOSE_PATH") == nullptr) {
        GTEST_SKIP() << "needs the slow closes of the ctest entry child_console_slow_closes";
    }
    std::wstring temp = make_fresh_directory(L"slow_closes");
    std::wstring ran = markers_ + L"\\ran";
    driven_run run = drive(build_artifact(L"tests/supervise/closes_pending.exe"), 1,
                           L"entry=" + temp + L"|b\\large.bin", temp, L"touch=" + ran + L";exit=5");
    ASSERT_TRUE(run.launcher_ended) << run.driver.out << run.driver.err;
    EXPECT_EQ(run.launcher_exit, interrupted) << std::hex << run.launcher_exit;
    EXPECT_EQ(run.driver.err, "");
    EXPECT_FALSE(file_exists(ran)) << "the main library ran";
    EXPECT_EQ(list_directory(temp).size(), 0u) << "a target directory was left behind";
    remove_tree(temp);
}

}  // namespace
