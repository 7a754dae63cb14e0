// The cached folder of an executable packed with --cache: {CACHE_DIR}\torvel\<name>-<id>
// (payload/attached_data_format.h), unpacked once and used by every later start of the same
// build. Main thread only, before the main library runs; the buffers are private to
// cache_folder.cpp.
//
// A folder is complete when it has been renamed into place whole and its index (the list of
// its directories and files with each file's size, written last, after every file was flushed
// to the disk) still matches what is on disk. Every run that uses the folder keeps its index
// open for the rest of the process, sharing it for reading only: a start that wants to set the
// folder aside or remove it (a damaged folder, an old build) asks for delete access to the
// index and is refused while any run uses the folder. (Windows also refuses to rename a folder
// whose files are open; Wine renames it anyway, which is why the index is held.)
//
// Nothing here reports or ends the run: every failure returns false, and the caller runs the
// default mode instead. Folders are made, renamed and removed only under the cache root, by
// their exact names; links are never followed (remove_directory_tree, fs/tree_removal.h).
#pragma once

#include <cstddef>

#include <windows.h>

#include "base/bounded.h"
#include "base/file_identity.h"

// "<name>-<id text>": at most 63 + 1 + 32 units and the terminator.
inline constexpr std::size_t cache_folder_name_capacity = 128;

// Unfinished and set-aside folders: "<name>-<id text>" followed by one of these, the process
// id of the run that made it, '-' and a {RANDOM} token. Only that run uses it, and holds its
// liveness token (fs/run_token.h); once the run is over, a later start removes what is
// left (cache/old_builds.h).
inline constexpr wchar_t cache_work_marker[] = L".tmp-";
inline constexpr wchar_t cache_set_aside_marker[] = L".old-";

// The largest index that is read; a larger one counts as damage.
inline constexpr std::size_t cache_index_size_limit = 64u << 20;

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

// True when the folder folder_name under the root is complete (above); its index then stays
// open for the rest of the process. Never follows a link: the index is opened as itself, its
// final path must be its place under the root, no entry of the index may be a link (a
// reparse point), and the main library (main_library_name, relative to the folder) must have
// its own place in the folder as its final path.
bool hold_complete_folder(const wchar_t* folder_name, const wchar_t* main_library_name);

// True when the folder's index names this executable (its module file name, compared
// without regard to case) as the one whose first start made it: the same product. A
// product is told apart by where its executable is: an upgrade in place (a newer build at
// the same path) removes the older build's folder; products elsewhere that share a cache
// name never touch each other's folders. False when the index can't be read.
bool folder_made_here(const wchar_t* folder_path);

// True when no run holds the folder's index (or the folder has none): asking for delete
// access to it is not refused.
bool folder_is_unused(const wchar_t* folder_path);

// Makes sure that the folder folder_name is complete and held, and puts its path in
// target_directory (main_library_path is left empty): a complete folder is used as it is; a damaged
// one is set aside (renamed to a set-aside name, then removed) unless a run uses it; a missing one
// is unpacked into a work folder beside it, indexed and renamed into place. When another start
// renames its copy into place first, the own copy is removed and the other's used. False when none
// of this worked: nothing of this run is left but what couldn't be removed.
bool place_cache_folder(const wchar_t* folder_name, const wchar_t* main_library_name);
