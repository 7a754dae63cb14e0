// The child's command line: the parent's arguments, split by the splitting rules of the
// C runtime (argument 0) and of CommandLineToArgvW (the rest, where the two agree), behind the
// launcher's own module file name, each quoted where needed so that the same rules give them
// back unchanged. The cached run splits its own line by the same rules (split_own_arguments),
// so that both modes give the application the same arguments from every line. Parent role or
// the cached run, main thread. The rules are applied here rather than by shell32, whose load
// (with user32 and gdi32 behind it) costs a start more than the split itself (BENCHMARKS.md,
// "Libraries in a start").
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

// Argument 0 of line by the C runtime's documented rule into out: everything up to the first
// space or tab outside a quoted part; each quote opens or closes a quoted part and is left out;
// backslashes are themselves. ("C:\Tools"\app.exe a gives C:\Tools\app.exe, then a.
// CommandLineToArgvW ends a quoted argument 0 at its closing quote and would make \app.exe an
// argument of its own.) Returns where the rest of the line begins. out holds at least as many
// units as line, with its terminator.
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

// This process's own arguments as the child of build_child_command_line would get them:
// argument0, then the arguments of GetCommandLineW after its argument 0, split as above. The
// vector (terminated by a null pointer) and its texts are buffers of command_line.cpp, kept for
// the process; returns the count. A line longer than the system gives is an abnormal end.
int split_own_arguments(wchar_t* argument0, wchar_t*** arguments);

// Empties child_command_line.
void clear_child_command_line();

// Appends the argument, plain or quoted, to child_command_line; the same fatal report
// when the line would grow beyond child_command_line_max_units.
void append_argument(const wchar_t* argument);
