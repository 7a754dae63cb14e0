// Child processes for the stop tests: child_helper.exe sleeping then exiting, or holding a
// file, started suspended as the launcher starts its child.
#pragma once

#include <windows.h>

#include <string>

// Starts child_helper.exe, suspended, to sleep ms, then exit with code. The caller owns both
// handles (null, with a test failure added, when it can't start).
PROCESS_INFORMATION start_suspended_sleeper(unsigned ms, unsigned code);

// Starts child_helper.exe, suspended, to create the file at path and hold it: the file exists
// only once the child has run.
PROCESS_INFORMATION start_suspended_holder(const std::wstring& path);
