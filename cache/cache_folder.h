// The cached folder of an executable packed with --cache: {CACHE_DIR}\torvel\<name>-<id>
// (payload/attached_data_format.h), unpacked once and used by every later start of the same
// build. Its lifecycle: checked and held when complete, set aside when damaged, unpacked
// into a work folder, indexed (cache/cache_index.h) and renamed into place under the cache
// root (cache/cache_root.h). Main thread only, before the main library runs; the buffers
// are private to cache_folder.cpp.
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

// "<name>-<id text>": at most 63 + 1 + 32 units and the terminator.
inline constexpr std::size_t cache_folder_name_capacity = 128;

// Unfinished and set-aside folders: "<name>-<id text>" followed by one of these, the process
// id of the run that made it, '-' and a {RANDOM} token. Only that run uses it, and holds its
// liveness token (fs/run_token.h); once the run is over, a later start removes what is
// left (cache/old_builds.h).
inline constexpr wchar_t cache_work_marker[] = L".tmp-";
inline constexpr wchar_t cache_set_aside_marker[] = L".old-";

// True when the folder folder_name under the root is complete (above); its index then stays
// open for the rest of the process. Never follows a link: the index is opened as itself, its
// final path must be its place under the root, no entry of the index may be a link (a
// reparse point), and the main library (main_library_name, relative to the folder) must have
// its own place in the folder as its final path.
bool hold_complete_folder(const wchar_t* folder_name, const wchar_t* main_library_name);

// True when no run holds the index of the folder held by folder (or the folder has none):
// asking for delete access to it, opened relative to that handle (never by a path, so that the
// index is the held folder's whatever its path leads to meanwhile), is not refused.
bool folder_is_unused(HANDLE folder);

// Makes sure that the folder folder_name under the open cache root is complete and held, and
// puts its path in placed (path_capacity units): a complete folder is used as it is; a damaged
// one is set aside (renamed to a set-aside name, then removed) unless a run uses it; a missing
// one is unpacked into a work folder beside it, indexed and renamed into place. When another
// start renames its copy into place first, the own copy is removed and the other's used. False
// when none of this worked: nothing of this run is left but what couldn't be removed. The
// run-wide state is left as it was (the extraction's buffers are put back).
bool place_cache_folder(const wchar_t* folder_name, const wchar_t* main_library_name,
                        wchar_t* placed);
