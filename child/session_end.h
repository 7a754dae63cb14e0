// The end of the user's session. The launcher is a GUI-subsystem program that loads
// user32, and the system tells such a program of a log-off or shutdown through
// window messages, not through the console's log-off and shutdown events. A hidden
// top-level window, on a thread of its own, receives them and stops the run as a
// console event would (child/cleanup.h). Parent role only.
#pragma once

// The class of the hidden window, by which it can be found among the process's windows.
inline constexpr wchar_t session_end_window_class[] = L"torvel_session_end";

// Main thread, once, before unpacking: starts the window's thread and returns at once;
// the window is made on that thread, so that loading user32 does not delay the run.
// When anything fails, the run goes on without the window, silently.
void watch_for_session_end();
