// The stop of a run: Ctrl+C, Ctrl+Break, the console being closed, log-off, shutdown and the
// end of the session. One state machine, in stop.cpp, that nothing else reads or writes: the
// run calls it at each step, the system's handlers only record the event and wake the stop's
// own thread, which does the stopping. Parent role (the default mode, a cached executable's
// first start) and a program run as the entry point.
//
// Threads. The main thread starts the stop's thread (start_stop_watch) before any handler is
// registered, then runs the run on a thread of its own (run_on_run_thread) and only waits.
// Why: under Wine a console event is a Unix signal delivered to the process's first thread,
// whose handler makes the thread that runs the console handlers, and so allocates; a signal
// that lands while that thread is inside fork() (CreateProcessW) waits for the allocator's lock
// that fork holds on the same thread, for ever. Measured with bench/ctrl_c_fork.exe (children
// started for 10 s while Ctrl+Cs arrive every 2 ms): starts on the main thread hung 4 runs of
// 4; on a worker thread, the main thread waiting, 0 of 3 (140 to 193 starts and about 2,900
// events each). The run thread unpacks, starts the child and waits for it. The system's handler
// threads (a console event's, the session-end window's) call request_stop and return. The stop's
// thread does the stop and ends the process.
//
// The run's stages, moved by the run thread (and by the stop, to stopping):
//
//     preparing --enter_unpacking--> unpacking --enter_child_start--> starting_child
//         |                              |                                 |
//         |                              |                      publish_child (a stop came
//         |                              |                      first: child terminated unrun)
//         |                              |                                 v
//         |                              |                          child_running
//         |                              |                                 | child_ended
//         |                              |                                 v
//         |                              |                           child_ended
//         |                              |                                 | end_of_run
//         v                              v                                 v
//     (any stage but ended and in_process) --request_stop--> stopping    ended
//
//     in_process: the application runs in this process (a cached executable after its first
//     start has placed its folder); a console event goes on to the next handler, the last
//     of which ends the process as interrupted (end_as_interrupted).
//
// What a stop does, by the stage it found (every wait bounded):
//   preparing       nothing to wait for;
//   unpacking       waits (stop_park_ms) for the run thread to reach its next check and park,
//                   closes the files queued for closing itself and waits (stop_park_ms) only
//                   for closes already under way;
//   starting_child  waits (child_grace_ms) for the run thread's start to settle: the child,
//                   created suspended, is terminated before any of its code runs;
//   child_running   gives the child its grace (child_grace_ms), then terminates it (a stop from
//                   Ctrl+C or Ctrl+Break also says so to the launcher's own child, whose
//                   process tells an application the console never reached: console_tell.h);
//   child_ended     the child's status stands;
// then removes the folder it holds (the removal's own bound: delete_retry_limit attempts
// delete_retry_delay_ms apart) and ends the process with the run's status: the child's exit
// code when it ended by itself within its grace, interrupted_status otherwise (also when a
// program, or the launcher's own child before it called run_code, ended with 0 after the stop
// began: Wine's default handler ends a process with 0, and an interrupted run must not look like
// a success).
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/file_identity.h"

// The system's status for a program ended by Ctrl+C (STATUS_CONTROL_C_EXIT). A child still
// running after its grace is terminated with it, so that an interrupted run never looks like a
// success; it is also the run's status after a stop when the child did not end by itself, or
// never started.
inline constexpr std::uint32_t interrupted_status = 0xC000013A;

inline constexpr DWORD child_grace_ms = 5000;
inline constexpr UINT child_terminate_code = interrupted_status;
inline constexpr int delete_retry_limit = 20;
inline constexpr DWORD delete_retry_delay_ms = 100;
// How long a stop waits for the run thread to park, and then for closes under way.
inline constexpr DWORD stop_park_ms = 1000;
// How long anything waits for a stop that has begun to end the process (a close event's
// handler, the end of the session, a parked run thread, an exit): longer than any stop takes.
inline constexpr DWORD stop_bound_ms = 60000;

// Registers end_as_interrupted, the last console handler of this process: Ctrl+C, Ctrl+Break,
// close, log-off and shutdown that no other handler took end the process with
// interrupted_status, as Windows' own default handler does (Wine's ends it with 0). Every
// role, first thing; its failure is ignored (the system's default handler stays last). It
// terminates the process (see stop.cpp for why not ExitProcess).
void register_last_console_handler();

// Main thread, once, before anything is unpacked or started: makes the stop's thread, the
// events shared with the launcher's own child (see enter_application_unless_stopped), registers the
// console handler and, where wanted, the end-of-session watch (supervise/session_end.h), and
// the exit handler that makes every end of the process wait for a stop that has begun.
// A handler that can't be registered is fatal_handler_failed.
void start_stop_watch();

// Main thread: runs run on a thread of its own and waits for it; returns what run returned.
// A fatal report or abnormal end on the run thread ends the process from there.
int run_on_run_thread(int (*run)());

// The run thread, at its steps (see the stages above). Each parks the run thread for good
// (closing held, when given) once a stop has begun: the stop ends the process.
void enter_unpacking();
// The folder a stop removes, made a moment ago by this run (its identity taken from it): the
// default mode's run folder or a cached executable's work folder. Once.
void hold_run_folder(const wchar_t* path, const file_identity& identity);
// The held folder is no longer the run's to remove (renamed into the cache); the application
// runs in this process from now on (in_process).
void release_run_folder_to_application();
// Between chunks and files: true once a stop has begun; the caller then parks.
bool stop_has_begun();
[[noreturn]] void park_for_stop(HANDLE held);
void enter_child_start();
// The child, created suspended a moment ago (null: its start failed). True: published, the
// caller resumes it. False: a stop began meanwhile; the child was terminated and its handles
// closed here, and the caller parks.
bool publish_child(HANDLE process, HANDLE thread);
// The child of a program entry (not the launcher's own): an exit code 0 after a stop began
// reads as interrupted_status.
void child_is_program();
// The run thread's wait for the child returned with status. Once a stop has begun, parks
// (the stop decides the status); otherwise the handle is closed here.
void child_ended(HANDLE process, std::uint32_t status);
// The run's own end: the child has ended (or none runs); removes the held folder. From then
// on a stop does nothing. Parks when a stop has begun.
void end_of_run();

// The stop, asked for by a handler: false when there is nothing for a stop to do (before the
// watch started, in_process, ended). Any thread; returns at once.
bool request_stop();
// A handler that must not return before the stop is over (close, log-off, shutdown, the end of
// the session): request_stop, then waits at most stop_bound_ms for the process to end.
void request_stop_and_wait();

// The console handler that start_stop_watch registers: Ctrl+C and Ctrl+Break ask for the stop
// and return TRUE at once; close, log-off and shutdown ask for it and return once it is over
// (at most stop_bound_ms: the system ends the process when this returns). Once the run has
// ended, the five are taken (TRUE) and nothing is stopped: the run's status stands. Any other
// event, and the five before the watch and while the application runs in this process
// (in_process), return FALSE: the next handler decides.
BOOL WINAPI stop_console_handler(DWORD event);

// Child role, just before the application starts (run_code): false when the parent's stop has
// begun (the child then never starts the application); otherwise watches for a stop from Ctrl+C
// or Ctrl+Break that the console never told this process of (supervise/console_tell.h), tells the
// parent that the application starts, and returns true. True when the parent published no events.
// The parent takes an exit code of 0 from a child that never said so, after its stop began, as
// interrupted_status: Wine's default handler ends a process with 0, and the child's own last
// handler may not exist yet when the event comes.
bool enter_application_unless_stopped();
