// A child process for the clean-up tests: child_helper.exe sleeping, then exiting.
#pragma once

#include <windows.h>

// Starts child_helper.exe to sleep ms, then exit with code. Returns the caller's own
// process handle (null, with a test failure added, when it can't start).
HANDLE start_sleeper(unsigned ms, unsigned code);

// A thread's body that runs a stop (stop_run, supervise/cleanup.h), as a console control
// event's handler thread does; it never returns.
DWORD WINAPI stop_on_this_thread(void*);
