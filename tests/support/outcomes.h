// How the launcher's ends and reports look from outside, for the tests that check
// them. Any thread.
#pragma once

#include <cstdint>
#include <string>

// True for the statuses of an abnormal end: the system's fail-fast status
// (0xC0000409), or 3 where the system has no fail-fast. Takes the status as
// EXPECT_EXIT gives it; pass a 32-bit exit code through static_cast<int>.
bool ended_abnormally(int status);

// The system's text for a code in the language it chooses (language 0, as the launcher's
// reports ask), as FormatMessageA gives it (final line breaks included), or empty when the
// system has none.
std::string system_text(std::uint32_t code);

std::string without_final_line_breaks(std::string text);

// The run folder that an open failure ("Error, failed to open '<path>' for writing." on
// standard error) names: the part of path up to its "<temp>\onefile_<pid>_<6 digits>_<11
// characters>" component, which the clean-up has removed by the time the report is read.
// Empty when the report names no such folder in temp.
std::wstring run_folder_in_open_failure(const std::string& err, const std::wstring& temp);
