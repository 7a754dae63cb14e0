// The Linux launcher's fatal reports: each writes one line on standard error, runs the run's
// clean-up (registered once by the main thread, see set_run_cleanup) and ends the process with
// status 2. The shared reader's reports (base/fatal.h: a damaged stream, no header, no memory,
// an abnormal end) are implemented here too, with the same messages as on Windows.
// Reports are raised on the main thread only.
#pragma once

#include <cerrno>

// The clean-up that every report and the abnormal end run first (the parent's removal of its
// folder); nullptr: none. Written once by the main thread before any report can be raised.
void set_run_cleanup(void (*cleanup)());

// "<message> (<system text of error_number>)" on standard error, the clean-up, status 2.
[[noreturn]] void fatal_errno(const char* message, int error_number);
// "<message>" on standard error, the clean-up, status 2.
[[noreturn]] void fatal_message(const char* message);
// "Error, failed to open '<path>' for writing. (<system text>)", the clean-up, status 2.
[[noreturn]] void fatal_path(const char* what, const char* path, int error_number);

// Ends the process by sig, as if sig had ended it by its default action (no core file): the
// disposition is reset and the signal unblocked on this thread before it is raised. A signal
// whose default action does not end a process gives exit status 128 + sig instead.
[[noreturn]] void end_by_signal(int sig);
