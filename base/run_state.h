// The launcher's run-wide state: every global that more than one file uses, each
// with who writes it, who reads it, on which thread, and what guards it. One
// instance per process; nothing here is ever freed.
//
// "Main thread" below means the thread that runs the run's steps: in the default mode's parent
// and a program's run, the run thread that the main thread starts and waits for
// (supervise/stop.h).
//
// Not here, because one file keeps it to itself:
// - the stop's state: the run's stage, the child's process handle, the folder a stop removes,
//   the events that wake the stop and tell the child: in supervise/stop.cpp, behind stop_lock
//   (the run thread, the stop's thread and the handlers that ask for a stop);
// - the removal walk's path buffers and search handles (fs/tree_removal.cpp,
//   main thread and handler threads, one removal at a time under its own lock), its queue of
//   entries for its worker threads under a second lock, and each worker's own buffers;
// - the close pool of unpacking (payload/close_pool.cpp): the handles of written files,
//   handed from the main thread to its workers, with the queue's counts, flags and first
//   error under close_lock (a stop, on its own thread, empties it too);
// - the session-end window's state (supervise/session_end.cpp): the stop it runs and the
//   user32 entry points, written by the main thread before the window's thread starts and
//   read by that thread; where the making of the window stands, an atomic that the window's
//   thread and the end of the process move; the event that says it has settled;
// - the progress window's state (supervise/progress.cpp): its events, thread and what it shows,
//   written by the main thread before the progress thread starts and read by that thread;
//   where the making of the window stands, an atomic that the thread and the main thread
//   move; the user32 and gdi32 entry points and the drawing state, the progress thread's own;
// - the lock under which a window's thread empties and restores the standard handles
//   (supervise/session_end.cpp), shared by the session-end and progress windows' threads;
// - caches and work buffers, main thread only: the own-path caches
//   (paths/own_path.cpp), the environment value buffer (paths/environment.cpp), the
//   directory cache (payload/directories.cpp), the decoder and its window
//   (payload/attached_data_reader.cpp), the record name and write chunk
//   (payload/record_loop.cpp), the record path and the folder being filled
//   (payload/extraction.cpp), the parent's image path of the role test
//   (launcher/run_sequence.cpp), the launcher's directory and the standard handles kept
//   for the child (supervise/launch.cpp), the narrowed text of a report and its message box's texts
//   (base/fatal.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/bounded.h"
#include "base/file_identity.h"

// The argument count and wide vector that the runtime library split at start-up.
// Written by run_launcher before anything else; read by {PROGRAM} in the runtime
// spec and by launch_child (TORVEL_ORIGINAL_ARGV0). Main thread only. Argument 0 is
// replaced once more by a cached run (the own module's name, as the default mode's child
// gets it) and by a program's run from the cache (what the user typed, back again).
extern int program_argument_count;
extern wchar_t** program_arguments;

// The expansion of the built-in runtime spec, or a cached run's folder. Written on the
// main thread before the console control handler is registered: by the cached run
// (cache/cached_run.cpp) once its folder is placed, else by run_launcher (the cache's
// unpacking points it at its work folder for the record loop and puts it back); read by the
// record loop and the hand-over to the main library (main thread) and by the clean-up
// (main thread). Guarded by that order.
extern wchar_t target_directory[path_capacity];

// The target directory's identity, taken from the folder just made by this run (never from
// one that was there before: that is not the run's to remove). Written once by the record
// loop on the main thread, which then sets target_directory_made; read by the run sequence,
// which hands the folder to the stop (supervise/stop.h), only once it has read
// target_directory_made as set. Guarded by that order (the flag is atomic).
extern file_identity target_directory_identity;
extern std::atomic<bool> target_directory_made;

// The first record's full path; empty until the record loop has read it. Written by the
// record loop (the cache's unpacking puts it back as it was), and by the cached run (the
// path in its folder, once placed); read by run_launcher and the hand-over to the main
// library, whose run_code keeps a pointer to it. Main thread only.
extern wchar_t main_library_path[path_capacity];

// Set by run_launcher from the locator (--error-dialog) before anything is unpacked, never
// cleared; read by the fatal reports (base/fatal.cpp, main thread and handler threads), which
// then also show a report in a message box when its stream goes nowhere. Atomic. Defined in
// base/fatal.cpp, so that a program built with the reports alone (bench_removal) links.
extern std::atomic<bool> error_dialog_wanted;

// The bytes of record contents written so far in this run. Added to by the record writer
// (payload/extraction.cpp, main thread) after each chunk; read by the progress thread
// (supervise/progress.h) to draw its bar. Atomic, relaxed: a figure to show, ordering nothing.
extern std::atomic<std::uint64_t> unpacked_bytes;
// The records whose contents are written whole so far in this run: added to by the record
// writer (payload/extraction.cpp, main thread) after each record's last chunk, read by the
// progress thread beside unpacked_bytes. Atomic, relaxed, the same.
extern std::atomic<std::uint64_t> unpacked_files;

// The child's command line (room for 32767 units and a terminator; the line itself
// stays within child_command_line_max_units, supervise/command_line.h) and image path. Written by
// build_child_command_line, get_child_image_path and choose_program_as_child
// (launcher/program_entry.h); read by launch_child. Parent role, main thread
// only.
inline constexpr std::size_t child_command_line_capacity = 32768;
extern wchar_t child_command_line[child_command_line_capacity];
extern wchar_t child_image_path[path_capacity];
