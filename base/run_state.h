// The launcher's run-wide state: every global that more than one file uses, each
// with who writes it, who reads it, on which thread, and what guards it. One
// instance per process; nothing here is ever freed.
//
// Not here, because one file keeps it to itself:
// - the child's process handle and the flag that stops further launches: in
//   supervise/cleanup.cpp, behind the lock that orders the child's start against the
//   console control handler (main thread and handler threads; see supervise/cleanup.h);
// - the removal walk's path buffers and search handles (fs/tree_removal.cpp,
//   main thread and handler threads, one removal at a time under its own lock);
// - caches and work buffers, main thread only: the own-path caches
//   (paths/own_path.cpp), the environment value buffer (paths/environment.cpp), the
//   directory cache (payload/directories.cpp), the decoder and its window
//   (payload/attached_data_reader.cpp), the record name, record path and write chunk
//   (payload/extraction.cpp), the parent's image path of the role test
//   (launcher/run_sequence.cpp), the launcher's directory and the standard handles kept
//   for the child (supervise/launch.cpp), the narrowed text of a report and its message box's texts
//   (base/fatal.cpp).
#pragma once

#include <atomic>
#include <cstddef>

#include "base/bounded.h"

// The argument count and wide vector that the runtime library split at start-up.
// Written by run_launcher before anything else; read by {PROGRAM} in the runtime
// spec and by launch_child (TORVEL_ORIGINAL_ARGV0). Main thread only; unchanged
// after the first write.
extern int program_argument_count;
extern wchar_t** program_arguments;

// The expansion of the built-in runtime spec. Written once by run_launcher on the
// main thread, before the console control handler is registered; read by the
// record loop and the hand-over to the main library (main thread) and by the
// clean-up (main thread and handler threads). Guarded by that order: registering
// the handler comes after the write, and nothing writes it again.
extern wchar_t target_directory[path_capacity];

// The first record's full path; empty until the record loop has read it. Written
// by the record loop, once; read by run_launcher and the hand-over to the main
// library, whose run_code keeps a pointer to it. Main thread only.
extern wchar_t main_library_path[path_capacity];

// Set by the record loop (payload/extraction.h, parent role) once this run has made the
// target directory, before its first file is written; cleared again only by a child role that
// starts a program (launcher/program_entry.h), on the main thread before its stop handler is
// registered; read by the clean-up (main thread and handler threads) to decide whether there is a
// target directory of its own to remove. Atomic.
extern std::atomic<bool> unpacking_started;

// Set by run_launcher from the locator (--error-dialog) before anything is unpacked, never
// cleared; read by the fatal reports (base/fatal.cpp, main thread and handler threads), which
// then also show a report in a message box when its stream goes nowhere. Atomic. Defined in
// base/fatal.cpp, so that a program built with the reports alone (bench_removal) links.
extern std::atomic<bool> error_dialog_wanted;

// Set by a stop (supervise/cleanup.h) as it begins, never cleared; read by the record writer
// between chunks, which then closes its file and leaves the folder to the stop's clean-up
// (payload/extraction.h). Atomic.
extern std::atomic<bool> stop_requested;

// The child's command line (room for 32767 units and a terminator; the line itself
// stays within child_command_line_max_units, supervise/command_line.h) and image path. Written by
// build_child_command_line, get_child_image_path and choose_program_as_child
// (launcher/program_entry.h); read by launch_child. Parent role, main thread
// only.
inline constexpr std::size_t child_command_line_capacity = 32768;
extern wchar_t child_command_line[child_command_line_capacity];
extern wchar_t child_image_path[path_capacity];
