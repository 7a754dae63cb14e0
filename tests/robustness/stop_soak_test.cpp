// A Ctrl+C at every moment of a run's start: the README's example application (it catches
// Ctrl+C, cleans up for a second and exits 42) run in each mode, with one Ctrl+C sent that
// many milliseconds after the executable's start. Every run must end, within the child's
// grace and the removal's bound; an application that started (its handler registered, then
// its marker written) must have been told and so end with its own 42; any other run ends as
// interrupted (or 42, when the event came between the handler and the marker); nothing is
// left in the temporary folder, and a cached run leaves only its placed folder. An event sent
// before the executable is on the console reaches no process of the run (Wine adds a process
// to its console's list as it starts): the application then runs to its end (exit 5, after
// a sleep longer than the grace, so that an application never told can't pass for one).
//
// The default suite runs a sample spread over the offsets (about a hundred runs); with
// TORVEL_STOP_SOAK=full every offset from 0 to 300 ms in 1 ms steps in every mode (thousands
// of runs, hours under Wine); TORVEL_STOP_SOAK_OFFSETS=FROM-TO only those offsets.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/robustness/robustness_support.h"
#include "tests/support/console_events.h"
#include "tests/support/files.h"

namespace {

constexpr std::uint32_t interrupted = interrupted_status_code;
// The child's grace, the removal's retries and Wine's slowest process ends on this machine.
constexpr unsigned long long end_bound_ms = 5000 + 2100 + 3000;
constexpr unsigned long long child_grace_ms = 5000;

struct soak_mode {
    const char* name;
    const wchar_t* executable;  // in the fixtures folder
    bool program;               // packed with --run
    bool cached;                // its cache root is TEMP\soak-cache
    bool warm;                  // the cache is placed once before the Ctrl+C runs
};

const soak_mode modes[] = {
    {"default", L"fixtures/probe.exe", false, false, false},
    {"program", L"fixtures/probe_program.exe", true, false, false},
    {"cached first start", L"fixtures/stop_soak_cached.exe", false, true, false},
    {"cached warm start", L"fixtures/stop_soak_cached.exe", false, true, true},
    {"progress, large", L"fixtures/stop_soak_progress.exe", false, false, false},
};

bool full_soak() {
    const char* value = std::getenv("TORVEL_STOP_SOAK");
    return value != nullptr && std::string(value) == "full";
}

// Folders in the cache root other than the placed one: work and set-aside folders.
std::vector<std::wstring> cache_leftovers(const std::wstring& root) {
    std::vector<std::wstring> left;
    for (const std::wstring& name : names_in(root)) {
        if (name.find(L'.') != std::wstring::npos || name.rfind(L"soak-", 0) != 0) {
            left.push_back(name);
        }
    }
    return left;
}

class StopSoak : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        temp_ = make_fresh_directory(L"soak");
        markers_ = make_fresh_directory(L"soak_markers");
    }
    void TearDown() override {
        remove_tree(temp_);
        remove_tree(markers_);
    }
    std::wstring temp_, markers_;
};

TEST_P(StopSoak, EveryRunEndsInTimeToldOrUnstartedWithNothingLeft) {
    const soak_mode& mode = modes[GetParam()];
    std::wstring exe = build_artifact(mode.executable);
    std::wstring started = markers_ + L"\\started";
    std::wstring actions = L"on-ctrl=1000:42;touch=" + started + L";sleep=8000;exit=5";
    std::wstring cache_root = temp_ + L"\\soak-cache";
    // The sample: a spread of offsets over the first 300 ms, different in each mode.
    std::vector<unsigned> offsets;
    unsigned step = full_soak() ? 1 : 15;
    unsigned first = static_cast<unsigned>(GetParam()) * 3 % step, last = 300;
    // TORVEL_STOP_SOAK_OFFSETS=FROM-TO: every offset in that range, 1 ms apart (to go back to
    // where a soak failed).
    if (const char* range = std::getenv("TORVEL_STOP_SOAK_OFFSETS")) {
        if (std::sscanf(range, "%u-%u", &first, &last) == 2) step = 1;
    }
    for (unsigned ms = first; ms <= last; ms += step) offsets.push_back(ms);
    if (mode.warm) {
        process_result placed = run_process(exe, {exe}, isolated_run(temp_, L"exit=0"));
        ASSERT_EQ(placed.exit_code, 0u) << placed.err;
    }
    unsigned told = 0, unstarted = 0, missed = 0, wine_default = 0, untold_program = 0;
    for (unsigned ms : offsets) {
        SCOPED_TRACE(std::string(mode.name) + ", Ctrl+C at " + std::to_string(ms) + " ms");
        DeleteFileW(started.c_str());
        if (mode.cached && !mode.warm) remove_tree(cache_root);
        driven_run run = drive(exe, 1, L"delay=" + std::to_wstring(ms), temp_, actions);
        ASSERT_TRUE(run.launcher_ended) << "hung:\n" << run.driver.out << run.driver.err;
        unsigned long long ended_ms = 0;
        std::size_t at = run.driver.out.find("launcher-exit ");
        if (at != std::string::npos) {
            unsigned code = 0;
            std::sscanf(run.driver.out.c_str() + at, "launcher-exit %x %llu", &code, &ended_ms);
        }
        if (run.launcher_exit != 5) {
            EXPECT_LE(ended_ms, end_bound_ms) << run.driver.out;
        }
        if (run.launcher_exit == 5) {
            ++missed;  // the event reached no process of the run: nothing was stopped
        } else if (run.launcher_exit == 0 && !file_exists(started)) {
            // Wine's default handler ended a process with 0 before any handler of the run's
            // existed: the executable in its own start-up, before its first handler, or the
            // program, before the launcher's handler heard of the event (README, Known limits).
            // On Windows the default is the interrupted status.
            ++wine_default;
        } else if (mode.program && file_exists(started) && run.launcher_exit == interrupted &&
                   ended_ms >= child_grace_ms - 100) {
            // A program the console had not told: created after the console sent the event,
            // published before the launcher's handler heard of it (README, Known limits). Its
            // grace then ended it. The launcher's own child checks the parent's stop before the
            // application starts; a program can't.
            ++untold_program;
        } else if (file_exists(started)) {
            ++told;
            EXPECT_EQ(run.launcher_exit, 42u)
                << "an application that started was not told: " << std::hex << run.launcher_exit
                << "\n"
                << run.driver.out;
        } else {
            ++unstarted;
            EXPECT_TRUE(run.launcher_exit == interrupted || run.launcher_exit == 42u)
                << std::hex << run.launcher_exit << "\n"
                << run.driver.out;
        }
        if (mode.cached) {
            EXPECT_TRUE(cache_leftovers(cache_root).empty());
            for (const std::wstring& name : names_in(temp_)) {
                if (name != L"soak-cache") ADD_FAILURE() << "left: " << narrow(name);
            }
        } else {
            expect_nothing_left(temp_);
        }
        if (HasFailure()) break;  // one failing offset tells; the rest would repeat it
    }
    std::printf(
        "%s: %zu runs, %u told, %u ended before the application started, %u not reached, %u "
        "ended by Wine's default handler first, %u programs not told\n",
        mode.name, offsets.size(), told, unstarted, missed, wine_default, untold_program);
    // How many programs the console never told depends on where the offsets fall against the
    // child's start: 20 of 301 in the whole grid, 4 of 20 in one sample on a quiet machine. Over
    // the whole grid it is bounded (the launcher before the stop's rework left 33 of 90 such
    // applications untold in an outside trial); a sample only counts them.
    if (full_soak()) {
        EXPECT_LE(untold_program * 100, offsets.size() * 15) << "over 15% of programs not told";
    }
}

std::string mode_name(const testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Default", "Program", "CachedFirstStart", "CachedWarmStart",
                                        "ProgressLarge"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, StopSoak, testing::Range(0, 5), mode_name);

}  // namespace
