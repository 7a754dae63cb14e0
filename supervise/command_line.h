// The child's command line: the parent's arguments, split by the system's
// splitter, behind the launcher's own module file name, each quoted where needed so
// that the same splitter gives them back unchanged. Parent role, main thread.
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

// Fills child_command_line from GetCommandLineW. A line that needs more than
// child_command_line_max_units ends the run with a fatal report (exit status 2) before
// any child is started; a command line the system can't split is an abnormal end.
void build_child_command_line();

// Empties child_command_line.
void clear_child_command_line();

// Appends the argument, plain or quoted, to child_command_line; the same fatal report
// when the line would grow beyond child_command_line_max_units.
void append_argument(const wchar_t* argument);
