// The cached folders that a start of a cached executable removes: those of the same
// application's other builds that no run uses, and the work and set-aside folders of its
// dead runs. Main thread only, after the own folder is in place and held.
#pragma once

#include <windows.h>

// At most this many folders are removed per start, no folder is begun once this much time
// has passed since the sweep began, and only so many candidates are looked at; the rest go
// on later starts.
inline constexpr int old_build_removal_limit = 4;
inline constexpr DWORD old_build_budget_ms = 100;
inline constexpr int old_build_candidate_limit = 64;

// Looks at the folders directly under the cache root whose whole name is
// "<name>-<id text>" (another build; own_folder_name is "<name>-<own id text>"), or that
// followed by cache_work_marker or cache_set_aside_marker, a process id, '-' and a {RANDOM}
// token. Removes, within the limits above, each such folder that is a directory in its own
// place (no link) and:
//   - another build's folder of the same product (folder_made_here) that no run uses
//     (folder_is_unused): renamed to a set-aside
//     name of this run first (Windows refuses to rename a folder whose files are in use),
//     then removed with remove_directory_tree;
//   - a work or set-aside folder whose run is provably dead (run_is_dead): removed.
// Silent: nothing is reported and the run never changes.
void sweep_old_builds(const wchar_t* own_folder_name);

// True when name is own_folder_name's application's folder of another build: exactly the
// name before the last '-' of own_folder_name, '-', and cache_id_text_length lowercase
// hexadecimal digits that differ from the own id. Exposed for the tests.
bool is_other_build_folder(const wchar_t* name, const wchar_t* own_folder_name);
