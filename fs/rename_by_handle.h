// The rename of an entry through the handle it was checked on, used by the cache and the sweeps
// to set a folder aside or move one into place. Any thread; its request buffer is its own,
// guarded by rename_lock in rename_by_handle.cpp.
#pragma once

#include <windows.h>

// Renames the entry that handle (opened with DELETE) refers to, to new_path (a canonical full
// path on the same volume), without replacing anything: the entry checked is the entry moved,
// whatever its path names by now. Never a bare name (Wine takes it relative to the current
// directory). False when the system refuses or the path does not fit.
bool rename_by_handle(HANDLE handle, const wchar_t* new_path);
