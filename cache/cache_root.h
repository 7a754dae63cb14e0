// The cache root: the folder that holds the cached folders (cache/cache_folder.h), where it
// is, made when missing, and the places of the entries under it. Its default is read from
// where the system keeps the user's local application-data folder (the registry through
// ntdll, the shell where the registry has none). Main thread only; the buffers are private
// to cache_root.cpp.
#pragma once

#include <windows.h>

#include "base/bounded.h"
#include "base/file_identity.h"

// The cache root, made when missing: the folder the packer wrote (--cache-dir, its missing
// folders made on the way; never removed or emptied), else {CACHE_DIR}\torvel. {CACHE_DIR} is
// the local application-data folder as the registry's user shell folder gives it, or as
// SHGetFolderPathW does where the registry has none. False when the folder can't be given,
// the spec is refused, the root is no canonical full path, can't be made, or is a link.
bool open_cache_root();
// The root's spec as the packer wrote it, or "{CACHE_DIR}\torvel": what a fatal report names.
const wchar_t* cache_root_spec();
// The root as expanded, after open_cache_root.
const wchar_t* cache_root();

// The entry name directly under the root, opened as itself with access (and attribute
// reading) and checked to be in its own place there by identity (handle_is_at_place,
// fs/tree_removal.h; Wine opens a Unix link to a folder as its target); its identity in
// identity. INVALID_HANDLE_VALUE when it can't be opened or is not in its own place.
HANDLE open_in_root(const wchar_t* name, DWORD access, file_identity* identity);

// A work or set-aside name for this run under the root: folder_name, marker, the process id,
// '-' and a fresh {RANDOM} token, into out (path_capacity units); the run's liveness token for
// it is made here (fs/run_token.h), before the folder exists. False when it does not fit.
bool join_run_folder(wchar_t* out, const wchar_t* folder_name, const wchar_t* marker);

// Joins the cache root, a backslash and the parts into out (path_capacity units); false when
// it does not fit.
bool join_in_cache_root(wchar_t* out, const wchar_t* first, const wchar_t* second = L"",
                        const wchar_t* third = L"");
