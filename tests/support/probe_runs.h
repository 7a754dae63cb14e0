// Runs of executables packed with the probe main library (tests/fixtures/probe.cpp):
// the options of a run that is isolated from the test's own environment, and the
// probe's "report" read back. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

// One "report" of the probe, fields as written (UTF-8).
struct probe_report {
    std::vector<std::wstring> arguments;  // exact, from the hex units
    std::string lib, cwd, pid;
    std::map<std::string, std::string> env;  // "(absent)" for an absent variable
    // The reported value, or "(missing)" when the report has no such line.
    std::string variable(const std::string& name) const;
};

// Every report in the output, in order (each starts at its "argc" line).
std::vector<probe_report> parse_probe_reports(const std::string& out);
// The first report in the output, or an empty one when there is none.
probe_report first_probe_report(const std::string& out);

// TEMP and TMP set to temp, the probe's actions in TORVEL_TEST_PROBE (removed when
// empty), and none of the variables through which parent and child agree inherited
// from the test's own environment.
process_options isolated_run(const std::wstring& temp, const std::wstring& probe_actions);
