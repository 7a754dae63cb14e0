// The own-path forms as paths_driver.exe reports them when started from a given path.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

// The two texts that run_own picks out of the driver's output by line prefix; a form whose line is
// missing stays empty.
struct own_forms {
    std::string plain, resolved;  // UTF-8
};

inline own_forms run_own(const std::wstring& program) {
    process_result run = run_process(program, {program, L"own"});
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    own_forms forms;
    std::size_t start = 0;
    while (start < run.out.size()) {
        std::size_t end = run.out.find('\n', start);
        std::string line = run.out.substr(start, end - start);
        // A last line without a newline gives npos: substr has already taken the rest, and start
        // moves to the end so the loop stops.
        start = end == std::string::npos ? run.out.size() : end + 1;
        if (line.rfind("plain ", 0) == 0) {
            // Skipped before the substr below, which would otherwise overwrite the path with
            // "same".
            if (line == "plain same") continue;
            EXPECT_NE(line, "plain differs") << "a second request changed the plain form";
            forms.plain = line.substr(6);
        } else if (line.rfind("resolved ", 0) == 0) {
            if (line == "resolved same") continue;
            EXPECT_NE(line, "resolved differs") << "a second request changed the resolved form";
            forms.resolved = line.substr(9);
        }
    }
    return forms;
}

// The system's short form of an existing path, or empty.
inline std::wstring short_form(const std::wstring& path) {
    wchar_t out[4096];
    DWORD n = GetShortPathNameW(path.c_str(), out, 4096);
    // For a buffer that is too small the call returns the size needed, so 4096 or more means out
    // holds no path.
    return n == 0 || n >= 4096 ? std::wstring() : std::wstring(out);
}
