/*
 * Turns the probe's line-based output into probe_report values and builds the options for runs
 * that don't inherit the test's own settings. A parsed report belongs to the latest "argc" line,
 * and lines of other kinds are passed over, so other output may stand between reports.
 */
#include "tests/support/probe_runs.h"

#include <optional>

#include "tests/support/text.h"

std::string probe_report::variable(const std::string& name) const {
    auto it = env.find(name);
    // Differs from the probe's own "(absent)": here the report has no line for the variable at
    // all.
    return it == env.end() ? "(missing)" : it->second;
}

std::vector<probe_report> parse_probe_reports(const std::string& out) {
    std::vector<probe_report> reports;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("argc ", 0) == 0) reports.emplace_back();
        // Anything before the first "argc" line has no report to go into.
        if (reports.empty()) continue;
        probe_report& report = reports.back();
        if (line.rfind("arg ", 0) == 0) {
            // Skips the field after "arg " and decodes what follows the next blank; with no such
            // blank the argument is empty.
            std::size_t blank = line.find(' ', 4);
            report.arguments.push_back(
                blank == std::string::npos ? L"" : from_hex_units(line.substr(blank + 1)));
        }
        if (line.rfind("lib ", 0) == 0) report.lib = line.substr(4);
        if (line.rfind("cwd ", 0) == 0) report.cwd = line.substr(4);
        if (line.rfind("pid ", 0) == 0) report.pid = line.substr(4);
        if (line.rfind("env ", 0) == 0) {
            // For "env TEMP C:\t" the blank is at 8, so the name is the 4 units from 4 and the
            // value starts at 9. Later blanks stay in the value.
            std::size_t blank = line.find(' ', 4);
            report.env[line.substr(4, blank - 4)] = line.substr(blank + 1);
        }
    }
    return reports;
}

probe_report first_probe_report(const std::string& out) {
    std::vector<probe_report> reports = parse_probe_reports(out);
    return reports.empty() ? probe_report{} : reports.front();
}

process_options isolated_run(const std::wstring& temp, const std::wstring& probe_actions) {
    process_options options;
    options.environment[L"TEMP"] = temp;
    options.environment[L"TMP"] = temp;
    options.environment[L"TORVEL_TEST_PROBE"] =
        probe_actions.empty() ? std::nullopt : std::optional<std::wstring>(probe_actions);
    for (const wchar_t* name :
         {L"TORVEL_ONEFILE_PARENT", L"TORVEL_ONEFILE_START", L"TORVEL_ONEFILE_TIME_US",
          L"TORVEL_ONEFILE_RANDOM", L"TORVEL_ONEFILE_DIRECTORY", L"TORVEL_ORIGINAL_ARGV0"}) {
        // An empty optional removes the variable from the child's environment, where an empty
        // string would set it.
        options.environment[name] = std::nullopt;
    }
    return options;
}
