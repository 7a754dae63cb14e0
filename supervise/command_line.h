// The child's command line: the parent's arguments, split by the system's splitting
// rules (those of CommandLineToArgvW), behind the launcher's own module file name, each
// quoted where needed so that the same rules give them back unchanged. Parent role, main
// thread. The rules are applied here rather than by shell32, whose load (with user32 and
// gdi32 behind it) costs a start more than the split itself (BENCHMARKS.md, "Libraries
// in a start").
#pragma once

#include <cstddef>

// The line and the image path are child_command_line and child_image_path of the
// run-wide state (base/run_state.h).

// The longest line the system passes to a new process whole: 32767 units with the
// terminator. (Windows refuses a longer one; Wine silently drops its last unit.)
inline constexpr std::size_t child_command_line_max_units = 32766;

// The launcher's module file name, queried once; a failed query, or a name that doesn't
// fit, is an abnormal end.
const wchar_t* get_child_image_path();

// Argument 0 of line as the system's splitter reads it into out: when it starts with a
// quote, everything up to the next quote (backslashes are not escapes there); otherwise
// everything up to the first space or tab. Returns where the rest of the line begins.
// out holds at least as many units as line, with its terminator.
const wchar_t* split_program_name(const wchar_t* line, wchar_t* out);

// The next argument of the rest of a line (after its argument 0) into out, by the
// splitter's rules: arguments are separated by spaces and tabs outside quotes; 2n
// backslashes before a quote are n backslashes and the quote opens or closes a quoted
// part, 2n + 1 are n backslashes and a quote; two quotes inside a quoted part are one
// quote and end it; other backslashes are themselves. Returns where the rest begins, or nullptr
// when no argument is left. out holds at least as many units as rest, with its terminator.
const wchar_t* split_next_argument(const wchar_t* rest, wchar_t* out);

// Fills child_command_line from GetCommandLineW. A line that needs more than
// child_command_line_max_units ends the run with a fatal report (exit status 2) before
// any child is started; a command line the system can't split is an abnormal end.
void build_child_command_line();

// Empties child_command_line.
void clear_child_command_line();

// Appends the argument, plain or quoted, to child_command_line; the same fatal report
// when the line would grow beyond child_command_line_max_units.
void append_argument(const wchar_t* argument);
