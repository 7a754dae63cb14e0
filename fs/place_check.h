// The one check of an entry's place, used by the removal's callers, the cache and the sweeps
// before they rename or delete what a handle holds. Any thread; its buffers are its own,
// guarded by place_lock in place_check.cpp.
#pragma once

#include <windows.h>

#include "base/file_identity.h"

// The one check of an entry's place: true when handle, opened as itself, is the entry
// relative (a name, or names joined by backslashes) in the directory at directory_path,
// whose identity must be directory (the directory is opened again and compared). Checked:
// the handle is no link (no reparse point); the file system names it as the directory's
// own name followed by relative (Wine opens a Unix link as its target, and reports a link
// to a file as that file, identity included: only the name shows where it really is); and
// for a single name, the directory's own entry of that exact name is no link and has the
// handle's identity (a swap between the listing and the open, and a target whose Unix name
// merely reads like this place, fail it). Works at every path length: nothing here asks
// for a final path (Wine's GetFinalPathNameByHandleW fails past about 260 units). Any
// thread; its buffers are guarded by a lock of its own.
bool handle_is_at_place(HANDLE handle, const wchar_t* directory_path,
                        const file_identity& directory, const wchar_t* relative);
