// The parent's clean-up and its stops. The clean-up makes sure the child is gone,
// then removes the target directory; the main thread runs it after the child ended.
// A stop is the same clean-up for a console control event or the end of the session,
// run on the thread that received it (a system handler thread or the session-end
// window's thread); it decides the run's exit status once and ends the process.
// The child's process handle and the stop's state are private to cleanup.cpp and
// guarded there.
#pragma once

#include <windows.h>

#include <cstdint>

// The system's status for a program ended by Ctrl+C (STATUS_CONTROL_C_EXIT). A child
// still running after its grace is terminated with it, so that an interrupted run
// never looks like a success; it is also the run's status after a stop when the child
// did not end by itself, or never started.
inline constexpr std::uint32_t interrupted_status = 0xC000013A;

inline constexpr DWORD child_grace_ms = 5000;
inline constexpr UINT child_terminate_code = interrupted_status;
inline constexpr int delete_retry_limit = 20;
inline constexpr DWORD delete_retry_delay_ms = 100;

// The main thread starts the child between these two calls, under the lock that
// guards its handle, so that a stop either finds the handle (and gives the child its
// grace and termination) or keeps the child from being started at all.
// begin_child_launch returns false, holding nothing, once a stop has begun;
// finish_child_launch stores process (null when the start failed) in the slot and
// lets the stops in.
bool begin_child_launch();
void finish_child_launch(HANDLE process);
// Main thread, after its own wait: waits until no clean-up still uses the handle,
// closes it, empties the slot and keeps status (the exit code it read) as the child's
// status for a stop that comes later.
void release_child_process(std::uint32_t status);

// The child step: waits up to child_grace_ms for the child, else terminates it with
// child_terminate_code. Returns the child's status: its own exit code when it ended
// by itself (or had ended already: then the status that release_child_process kept),
// otherwise interrupted_status, also when no child was started. Borrows the handle
// and never closes it. Any thread.
std::uint32_t shutdown_cleanup_child_step();

// The child step, then, once unpacking has started, removal of the target directory
// (the folder this run made, by its identity) with up to delete_retry_limit further
// attempts while something stays that may go later. Silent; safe on several threads at
// once.
void shutdown_cleanup();

// A stop: from now on no child is started; the child step decides the run's exit
// status (the first stop to decide it fixes it), the target directory is removed, and
// the process ends with that status. Several stops may run at once. Never on the main
// thread: the main thread's own end waits for a stop that has begun (see
// hold_process_end_for_stops).
[[noreturn]] void stop_run();

// Parent role, main thread, once, before the console control handler is registered:
// from then on every end of the process on the main thread (the entry point's return,
// the exit after a fatal report, an abnormal end) waits for a stop that has begun and
// ends with the stop's status, after its clean-up; without a stop, an end that has not
// run shutdown_cleanup runs it once clean_up_at_any_end was called. Runs at exit through
// the runtime library's exit handlers, which every fatal report passes, and before an
// abnormal end on the main thread (base/fatal.h). A record still being written is closed
// first.
void hold_process_end_for_stops();

// Main thread, before the first record is unpacked: from then on any end of the process on
// the main thread removes the folder this run made (a fatal report while unpacking or
// while starting the child above all). Only a process killed from outside leaves it, to a
// later start's sweep.
void clean_up_at_any_end();

// Ctrl+C, Ctrl+Break, close, log-off and shutdown: stop_run (does not return). Any
// other event: returns FALSE, passing it on to the next handler.
BOOL WINAPI console_control_handler(DWORD event);
