// The child's command line: the parent's arguments, split by the system's
// splitter, behind the launcher's own module file name, each quoted where needed so
// that the same splitter gives them back unchanged. Parent role, main thread.
#pragma once

// The line and the image path are child_command_line and child_image_path of the
// run-wide state (base/run_state.h).

// The launcher's module file name, queried once; a failed query is an abnormal end.
const wchar_t* get_child_image_path();

// Fills child_command_line from GetCommandLineW. A line that needs more than 32767
// units, or a command line the system can't split, is an abnormal end.
void build_child_command_line();

// Empties child_command_line.
void clear_child_command_line();

// Appends the argument, plain or quoted, to child_command_line.
void append_argument(const wchar_t* argument);
