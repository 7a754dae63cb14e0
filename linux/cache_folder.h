// The cached folder of a Linux executable packed with --cache: <root>/<name>-<id>, where the
// root is the folder --cache-dir names, else {CACHE_DIR}/torvel ($XDG_CACHE_HOME, else
// ~/.cache), and <name>-<id> the cache name and the first 32 hexadecimal digits of the
// attached data's content id (payload/attached_data_format.h). Unpacked once, checked and used
// by every later start of the same build. Main thread only, before the application runs; the
// buffers are private to cache_folder.cpp.
//
// Who uses a folder is told by locks on the folders themselves (flock on a folder's
// descriptor, which the system drops when the process ends, however it ends):
//   - every run that uses a cached folder holds a shared lock on it for the rest of the
//     process (the descriptor stays open across an exec of a --run program);
//   - a run holds an exclusive lock on its work folder (<name>-<id>.tmp-<pid>-<random>) while it
//     unpacks, and on a folder it set aside (<name>-<id>.old-<pid>-<random>) while it removes it;
//   - a folder is set aside or removed only under an exclusive lock that no one else holds.
// A complete folder is one renamed into place whole (renameat2 RENAME_NOREPLACE) whose index
// (linux/cache_index.h) matches the disk. Folders are made, renamed and removed only under the
// root, by their exact names, never through a link, each removal by identity (device and inode).
// Nothing here reports: every failure returns false and the run goes on in the default mode.
#pragma once

#include <cstddef>

// "<name>-<id text>": at most 63 + 1 + 32 bytes and the terminator.
inline constexpr std::size_t linux_cache_folder_name_capacity = 128;
// A work or set-aside folder of a run that ended is removed only when its last change is at
// least this old: a run takes its lock a moment after it makes the folder.
inline constexpr long linux_cache_dead_folder_age_seconds = 10;
// A start waits at most this long for a folder another start holds exclusively (one it is
// setting aside, or renaming into place); then it runs in the default mode.
inline constexpr int linux_cache_lock_wait_ms = 2000;
// At most this many folders of other builds or dead runs are removed per start, and none is
// begun once the sweep has taken this long.
inline constexpr int linux_cache_removal_limit = 4;
inline constexpr long linux_cache_sweep_budget_ms = 100;

// True when the executable is packed with --cache (and its cache name is valid): its folder's
// name into folder_name (linux_cache_folder_name_capacity bytes).
bool read_linux_cache_folder_name(char* folder_name);

// Opens the cache root, making it and its missing folders: the --cache-dir spec, else
// "{CACHE_DIR}/torvel" (linux/runtime_spec.h). False when the spec can't be expanded, the root
// can't be made or opened, is a link, or is on a file system that does not allow running
// programs (noexec).
bool open_linux_cache_root();

// Makes sure the folder folder_name under the open root is complete and holds it (a shared lock
// for the rest of the process), and puts its full path into placed (linux_path_capacity bytes):
//   - a complete folder is used as it is;
//   - a damaged one (its index missing or not matching) is set aside and removed, unless a run
//     uses it (then false);
//   - a missing one is unpacked into a work folder of this run (every file flushed), indexed,
//     and renamed into place; when another start renamed its copy first, the own copy is
//     removed and the other's used. A fatal report while it unpacks (damaged attached data)
//     removes the work folder first.
// Record 0's path in the folder goes to main_relative (linux_path_capacity bytes): from the
// index of a complete folder (a warm start decodes nothing), else from the attached data before
// unpacking. with_unpacking false (an application's own executable started again): only a
// complete folder is held. A stop while unpacking (stop_requested) removes the work folder and
// returns false with *stopped set.
bool place_linux_cache_folder(const char* folder_name, char* main_relative, bool with_unpacking,
                              bool (*stop_requested)(), bool* stopped, char* placed);

// Removes, within linux_cache_removal_limit, the folders under the root of the same
// application's other builds (exactly "<name>-<other id>") that its index names this executable
// as the maker of and that no run uses, and the work and set-aside folders
// ("<name>-<id>.tmp-<pid>-<random>", ".old-") of runs that ended. Silent.
void sweep_linux_cache_root(const char* folder_name);
