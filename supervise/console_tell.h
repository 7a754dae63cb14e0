// The launcher's own child (a main library's process), while its application runs: an
// application that the console never reached is told of its parent's stop by this process
// itself, once.
//
// Why. The console sends Ctrl+C and Ctrl+Break to the processes on its list at that moment.
// A child started a moment before is not on the list yet (under Wine for 10 to 50 ms after its
// creation: it is put there as its process starts), and its parent, which was, may hear of the
// event only later: under Wine the parent's handler ran after its child had already checked
// the parent's stop and called run_code (the stop soak: 1 run in 37 at a Ctrl+C 36 ms after the
// start). Such an application would run untold until its grace ends.
//
// How. Every thread that starts in this process is looked at as it starts (a TLS callback, under
// the loader's lock: one query of the thread's start address, nothing else): a thread that
// starts at the console's control routine (kernelbase's CtrlRoutine on Windows, ntdll's
// __wine_ctrl_routine under Wine) is the console calling this process's handlers, and is
// counted. Once the parent's stop says it came from Ctrl+C or Ctrl+Break, the watch gives the
// console tell_settle_ms to reach this process by itself; when no such thread started in this
// process by then, it runs the same control routine here, for that event, once: the
// application's handlers are called as the console would have called them (last registered
// first; one that ignores Ctrl+C ignores it; with none, the launcher's last handler ends the
// process as interrupted).
//
// Threads: the watch is a thread of its own, made by watch_for_untold_stop on the thread that
// calls run_code, and waits for the parent's events for the rest of the process's life. The
// count is an atomic, written by the starting threads, read by the watch.
#pragma once

#include <windows.h>

// How long after the parent's stop the console still has to reach this process before this
// process tells itself: longer than any delay seen between two processes on one console
// hearing of one event (a few milliseconds; tens under load), well within the child's grace.
inline constexpr DWORD tell_settle_ms = 500;

// Child role, as run_code is about to be called: watches ctrl_c and ctrl_break (the parent's
// events, either may be null; both null: nothing is watched) and takes them over. Its failure
// to make the thread is ignored: the application is then only told by the console, as before.
void watch_for_untold_stop(HANDLE ctrl_c, HANDLE ctrl_break);
