// How the launcher's ends and reports look from outside, for the tests that check
// them. Any thread.
#pragma once

#include <cstdint>
#include <string>

// True for the statuses of an abnormal end: the system's fail-fast status
// (0xC0000409), or 3 where the system has no fail-fast. Takes the status as
// EXPECT_EXIT gives it; pass a 32-bit exit code through static_cast<int>.
bool ended_abnormally(int status);

// The system's English text for a code, as FormatMessageA gives it (final line
// breaks included), or empty when the system has none.
std::string system_text(std::uint32_t code);

std::string without_final_line_breaks(std::string text);
