// The end of the user's session. The launcher is a GUI-subsystem program, and the system
// tells such a program of a log-off or a shutdown through window messages, not through the
// console's log-off and shutdown events. A hidden top-level window, on a thread of its own,
// receives them and asks for the run's stop as a console event does, through the function it
// is given (the stop passes request_stop_and_wait, supervise/stop.h, which returns once the
// stop is over or its bound has passed; the stop itself waits for this watch: the function is
// passed in so that the two files do not depend on each other). Parent role only.
//
// The window's thread and the settled event are private to session_end.cpp.
#pragma once

// The class of the hidden window, by which it can be found among the process's windows.
inline constexpr wchar_t session_end_window_class[] = L"torvel_session_end";

// The window is made only once the run has lasted session_watch_delay_ms. A run that
// short is over before a log-off could matter, and it pays nothing for the window:
// user32 is never loaded, and under Wine no desktop process is started for it (a large
// share of a trivial run). A session that ends within the delay leaves the
// folder to the next start's sweep of dead runs' folders.
inline constexpr unsigned long session_watch_delay_ms = 500;
// The longest the end of the process waits for a window being made (see
// wait_for_session_watch).
inline constexpr unsigned long session_watch_settle_ms = 5000;

// False under Wine, where the run sequence makes no window. Wine's desktop process starts
// with the first window of a session and ends when the last program with a window has
// gone; with a window in every run that lasts half a second, it started and ended with
// those runs, and programs started while it was ending failed (CreateProcessW:
// ERROR_INTERNAL_ERROR) or hung, as the load test of runs with kills and Ctrl+Cs showed
// with a window and does not show without. A Wine session rarely ends
// with a log-off's messages; when it does, the next start's sweep removes the folder.
bool session_end_window_wanted();

// Main thread, once, before unpacking: starts the window's thread and returns at once.
// stop runs on the window's thread when the session ends; the session ends once it returns.
// When anything fails, the run goes on without the window, silently. Every end of the
// process on the main thread passes wait_for_session_watch (an exit handler registered
// here).
void watch_for_session_end(void (*stop)());

// From now on no window is begun; when one is being made, waits at most
// session_watch_settle_ms until it exists or the thread has given up. Any thread; called
// before the process ends.
//
// Why: under Wine, the first window of a session starts the desktop process
// (explorer.exe /desktop). A launcher that ended while its window was still being made
// left that process running, and a caller that read the launcher's output to its end
// waited for it (before the window's thread emptied the standard handles; see
// session_end.cpp). Once the window exists, the desktop process ends with
// the last program that has a window.
void wait_for_session_watch();

// Runs make (which makes a window and returns it) with this process's standard handles
// emptied, and puts them back after, one thread at a time (see session_end.cpp: under Wine the
// first window starts the desktop process with those handles). For every thread of the
// launcher that makes a window; nothing else may read the handles meanwhile.
void* make_window_without_standard_handles(void* (*make)());
