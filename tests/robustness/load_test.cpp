// Many runs: at once, one after another, and a run started from inside a running
// application. Each test runs its own copy of the probe executable, so that its
// processes can be found in the process list by their image name.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/robustness/robustness_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

TEST(Load, TwentyRunsAtOnceUseTheirOwnDirectoriesAndEndWithTheirOwnStatus) {
    probe_copy p(L"concurrent");
    constexpr unsigned runs = 24;
    std::vector<std::future<process_result>> started;
    for (unsigned i = 0; i < runs; ++i) {
        process_options options =
            isolated_run(p.temp, L"report;sleep=300;exit=" + std::to_wstring(100 + i));
        options.timeout_ms = 180000;
        started.push_back(run_in_background(p.exe, {p.exe}, options));
    }
    std::set<std::string> targets;
    for (unsigned i = 0; i < runs; ++i) {
        process_result r = started[i].get();
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 100 + i) << r.err;
        std::string lib = first_probe_report(r.out).lib;
        EXPECT_EQ(lib.rfind(narrow(p.temp) + "\\onefile_", 0), 0u) << lib;
        targets.insert(lib.substr(0, lib.find_last_of('\\')));
    }
    EXPECT_EQ(targets.size(), runs);
    EXPECT_TRUE(list_directory(p.temp).empty());
    EXPECT_TRUE(processes_named(p.image).empty());
    remove_tree(p.dir);
}

TEST(Load, TwoHundredRunsInARowLeaveNoDirectoryAndNoProcess) {
    probe_copy p(L"in_a_row");
    std::size_t processes_before = list_processes().size();
    for (unsigned i = 0; i < 200; ++i) {
        process_result r = run_process(p.exe, {p.exe},
                                       isolated_run(p.temp, L"exit=" + std::to_wstring(i * 7919u)));
        ASSERT_EQ(r.exit_code, i * 7919u) << "run " << i << ": " << r.out << r.err;
        ASSERT_TRUE(onefile_directories(p.temp).empty()) << "after run " << i;
    }
    EXPECT_TRUE(processes_named(p.image).empty());
    // Other programs may come and go meanwhile; none of ours may stay.
    std::printf("processes before: %zu, after: %zu\n", processes_before, list_processes().size());
    remove_tree(p.dir);
}

TEST(Load, AProcessStartedFromTheApplicationTakesTheChildRoleInTheSameDirectory) {
    probe_copy p(L"nested");
    std::wstring ready = p.dir + L"\\ready", go = p.dir + L"\\go";
    process_options options = isolated_run(p.temp, L"report;spawn=TORVEL_TEST_INNER");
    options.environment[L"TORVEL_TEST_INNER"] =
        L"report;touch=" + ready + L";wait=" + go + L";exit=3";
    auto run = run_in_background(p.exe, {p.exe}, options);
    ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 60000));
    // Parent, child and the process the child started: the last one has no child of its
    // own (a parent role would have started one) and nothing was unpacked a second time.
    auto processes = processes_named(p.image);
    EXPECT_EQ(processes.size(), 3u);
    for (const process_entry& a : processes) {
        std::size_t children = 0;
        for (const process_entry& b : processes) children += b.parent_id == a.id;
        EXPECT_LE(children, 1u);
    }
    EXPECT_EQ(onefile_directories(p.temp).size(), 1u);
    write_file_bytes(go, "");
    process_result r = run.get();
    EXPECT_EQ(r.exit_code, 0u) << r.err;  // the outer run_code's result; the inner's 3 goes to it
    std::vector<probe_report> reports = parse_probe_reports(r.out);
    ASSERT_EQ(reports.size(), 2u) << r.out;
    const probe_report &outer = reports[0], &inner = reports[1];
    EXPECT_EQ(inner.lib, outer.lib);
    EXPECT_EQ(inner.variable("TORVEL_ONEFILE_PARENT"), outer.variable("TORVEL_ONEFILE_PARENT"));
    EXPECT_NE(inner.pid, outer.pid);
    EXPECT_TRUE(list_directory(p.temp).empty());
    remove_tree(p.dir);
}

// Runs cut short every way a user or a build system cuts them: killed from outside at
// random moments, interrupted by Ctrl+C at random moments, and ordinary runs between.
// Whatever they leave, the next clean run removes: then no folder and no process is left.
// TORVEL_LOAD_ROUNDS=<n> runs the whole sequence n times in a row, each round with the next seed
// (the stop's soak: 50 rounds, about an hour under Wine).
TEST(Load, FiftyRunsCutByKillsAndCtrlCsLeaveNothingAfterOneCleanRun) {
    const char* rounds_text = std::getenv("TORVEL_LOAD_ROUNDS");
    unsigned rounds = rounds_text != nullptr ? std::strtoul(rounds_text, nullptr, 10) : 1u;
    const char* seed_text = std::getenv("TORVEL_ROBUSTNESS_SEED");
    std::uint32_t first_seed =
        seed_text != nullptr ? static_cast<std::uint32_t>(std::strtoul(seed_text, nullptr, 10))
                             : 1u;
    for (unsigned round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " +
                     std::to_string(first_seed + round));
        probe_copy p(L"cut");
        std::mt19937 random(first_seed + round);
        auto pick = [&](unsigned low, unsigned high) {
            return std::uniform_int_distribution<unsigned>(low, high)(random);
        };
        std::wstring helper = build_artifact(L"bin/child_helper.exe");
        unsigned counts[3] = {};
        for (unsigned i = 0; i < 50; ++i) {
            unsigned kind = pick(0, 2), delay = pick(0, 600);
            SCOPED_TRACE("run " + std::to_string(i) + ", kind " + std::to_string(kind) + ", at " +
                         std::to_string(delay) + " ms");
            ++counts[kind];
            process_options options = isolated_run(
                p.temp, L"sleep=" + std::to_wstring(pick(0, 400)) + L";exit=" + std::to_wstring(i));
            if (kind == 0) {
                process_result r = run_process(p.exe, {p.exe}, options);
                EXPECT_EQ(r.exit_code, i) << r.err;
            } else if (kind == 1) {
                started_process run = start_process(p.exe, {p.exe}, options);
                ASSERT_NE(run.process, nullptr);
                Sleep(delay);
                TerminateProcess(run.process, 0xDEAD);
                finish_process(run);
            } else {
                options.new_console = true;
                process_result r = run_process(
                    helper,
                    {helper, L"console-events", p.exe, L"1", L"delay=" + std::to_wstring(delay)},
                    options);
                EXPECT_NE(r.out.find("launcher-exit "), std::string::npos) << r.out << r.err;
            }
        }
        std::printf(
            "ordinary runs %u, killed %u, interrupted %u; folders left before the clean run: %zu\n",
            counts[0], counts[1], counts[2], onefile_directories(p.temp).size());
        // A killed parent's child goes with it within a second.
        EXPECT_TRUE(wait_until([&] { return processes_named(p.image).empty(); }, 1000));
        process_result clean = run_process(p.exe, {p.exe}, isolated_run(p.temp, L"exit=0"));
        EXPECT_EQ(clean.exit_code, 0u) << clean.err;
        std::string left;
        for (const auto& [name, is_directory] : list_directory(p.temp)) {
            left += " " + narrow(name) + (is_directory ? "\\" : "");
        }
        EXPECT_EQ(left, "") << "left after the clean run";
        EXPECT_TRUE(processes_named(p.image).empty());
        remove_tree(p.dir);
    }
}

}  // namespace
