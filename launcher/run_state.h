// Run-wide state of the launcher, one instance per process.
#pragma once

#include <atomic>

#include "paths/own_path.h"

// The argument count and wide vector that the runtime library split at start-up.
extern int program_argument_count;
extern wchar_t** program_arguments;

// The expansion of the built-in runtime spec. Written once, before the console
// control handler is registered; read-only afterwards (also on handler threads).
extern wchar_t target_directory[path_capacity];

// The first record's full path; empty until the record loop has read it.
extern wchar_t main_library_path[path_capacity];

// Set by the main thread once the attached data is open, just before the first
// record is read; read by the clean-up on handler threads. Never cleared.
extern std::atomic<bool> unpacking_started;
