// What the user sees while a long unpacking runs, for an executable packed with --progress
// (locator_flag_progress, payload/attached_data_format.h): a small window with the
// application's icon, its name (the version information's ProductName, else the executable's
// name) and a bar of what is written against the records' total (bytes, and files where the
// packer wrote their number: progress_permille), or with the splash picture
// above the bar; a console executable writes one line on standard error instead, when that is
// a console. Nothing shows when unpacking ends within progress_delay_ms.
//
// The window lives on a thread of its own, which loads user32 and gdi32 (and windowscodecs
// through ole32 for a splash picture) only once the delay is over: an executable packed
// without --progress never starts the thread, and a quick start loads none of them. It reads
// unpacked_bytes and unpacked_files (base/run_state.h) every progress_update_ms; the writer
// never waits for it.
// Anything that fails on the way (no desktop, a picture that can't be decoded) leaves the
// window, or the picture, out: the run goes on as it would.
//
// Closing: the window closes when the event named in TORVEL_PROGRESS_EVENT is signalled
// ("Local\torvel-progress-<process id of the run that shows it>"). The launcher signals it just
// before run_code (progress_close_before_entry, in the child or in a cached run's own
// process) and waits, at most progress_closed_wait_ms, for the event of that name with
// "-closed" appended, which the window's thread signals once the window is gone. With
// locator_flag_progress_closed_by_app the application signals it instead, once its own window
// is up. Either way the window closes at the latest progress_close_limit_ms after unpacking
// ended, and when the run's child ends.
//
// State: the events, the thread and what it draws are private to progress.cpp; written by the
// main thread before the thread starts, then read by that thread, except the events, which
// both signal.
#pragma once

#include <cstdint>

// What one file costs to unpack, counted in bytes written: measured under Wine
// (BENCHMARKS.md, the large corpus: 2815 files of 405 MiB unpack in 2,586 ms, the same bytes as
// one file in 1,528 ms: 0.38 ms a file, as long as 0.1 MiB takes), about 100 KiB. Without it,
// the many small files that follow an application's large ones held the bar at 97-99 %.
inline constexpr std::uint64_t progress_file_weight_bytes = 100 * 1024;

// The bar's position, 0 to 1000: bytes and files written against their totals, each file
// weighing progress_file_weight_bytes; bytes alone when files_total is 0 (an executable whose
// packer wrote no number of records). 1000 once everything is written. Any thread.
int progress_permille(std::uint64_t bytes_done, std::uint64_t bytes_total, std::uint64_t files_done,
                      std::uint64_t files_total);

// Parent role (default mode) and a cached executable's first start, main thread, before the
// first record is written. When the locator asks for progress: names the events, publishes
// TORVEL_PROGRESS_EVENT for the application and starts the progress thread. Once per process;
// a second call (a cached start that falls back to the default mode) only sets the count back.
void progress_begin();

// Main thread, once every record is written. The console line is erased before this returns;
// the window's bar stands full until the window closes.
void progress_unpacked();

// Main thread, just before run_code is called (child role, cached run) or a program is started
// as the entry point: unless the application closes the window itself, signals the event
// named in TORVEL_PROGRESS_EVENT and waits until the window is gone (at most
// progress_closed_wait_ms). Nothing without locator_flag_progress or without the variable.
void progress_close_before_entry();

// Main thread, when the child has ended, and at the process's exit (registered by
// progress_begin): closes the window and waits for its thread to end.
void progress_end();
