// The folders of dead runs. A parent killed from outside, or a run cut off by a power
// loss, leaves its target directory in the temporary folder; the next parent that
// starts removes such folders when it can prove that their runs are dead, and nothing
// else. Parent role, main thread, before unpacking; the child role never sweeps. The
// bounded sweep itself also serves the cache's old builds (cache/old_builds.h).
#pragma once

#include <windows.h>

// One bounded sweep over the folders that pattern (a full path ending in a name with '*')
// lists: visit is called for each entry that is a directory and no reparse point, in the
// listing's order, and says what became of it. The sweep stops once limits.removals
// folders were removed, limits.candidates were looked at (left or removed), or
// limits.budget_ms have passed since it began; the rest go on later starts. Names only,
// fetched in large batches: the folder may be crowded. Used by sweep_dead_runs and the
// cache's sweep of old builds.
enum class swept_folder { not_a_candidate, left, removed };
struct sweep_limits {
    int removals;
    int candidates;
    DWORD budget_ms;
};
void sweep_folders(const wchar_t* pattern, const sweep_limits& limits,
                   swept_folder (*visit)(const WIN32_FIND_DATAW& found));

// At most this many folders are removed per start, and no folder is begun once this
// much time has passed since the sweep began; the rest go on later starts. Only so
// many candidates are looked at per start as well, so that a temporary folder full of
// folders of live runs costs little.
inline constexpr int dead_run_removal_limit = 8;
inline constexpr DWORD dead_run_budget_ms = 100;
inline constexpr int dead_run_candidate_limit = 64;

// A folder that a sweep has taken over, named so that no run uses it: this prefix,
// then the rest of the dead run's name. Only a sweep makes such a folder, after it
// proved the run dead, so a later sweep removes what an earlier one left of it.
inline constexpr wchar_t dead_run_removal_prefix[] = L"onefile_removing_";
// A taken-over folder whose removal left what no attempt will remove (a link left on
// purpose, a name the system can't reach) is renamed once more, to this prefix and the rest
// of the run's name: no sweep looks at it again, so it costs later starts nothing.
inline constexpr wchar_t dead_run_kept_prefix[] = L"onefile_kept_";

// True for the whole name of a target directory as the built-in spec makes it:
// "onefile_", a process id in decimal digits (no leading zero, within 32 bits), "_",
// six digits, "_" and eleven characters of the random alphabet; *process_id gets the
// id. Exposed for the tests.
bool parse_target_directory_name(const wchar_t* name, DWORD* process_id);

// Proof that the run whose parent had process_id is over: no process has the id, or the
// process with that id ended or was created after folder_created (the id was reused; the own
// process's id too, which Wine gives every session's first process). False for any doubt.
// Also used for the cache's unfinished folders.
bool run_is_dead(DWORD process_id, const FILETIME& folder_created);

// Proof that the run that made the folder folder_name (the whole name, as the run made it;
// process_id read from it) is over: its liveness token is gone (fs/run_token.h) and
// run_is_dead. Used for every folder a sweep removes.
bool run_is_over(const wchar_t* folder_name, DWORD process_id, const FILETIME& folder_created);

// True when a process runs a program from a folder named folder_name (a component of its
// program file's path, compared without regard to case), or when that can't be ruled out:
// the processes a run leaves running outlive its parent and its token. See dead_runs.cpp.
bool process_runs_from(const wchar_t* folder_name);

// Removes, within the dead-run limits above, the folders directly in the temporary folder that
// holds target_directory whose name has the exact form of a target directory (or that form
// taken over by a sweep, dead_run_removal_prefix), that are directories in their own place
// (by identity; no links), whose run is provably over (run_is_over) and from which no process
// runs a program (process_runs_from). Any doubt leaves the
// folder. Each folder is first renamed through the handle that was checked (a folder whose
// files are in use can't be, and is left), then removed with remove_directory_tree by its
// identity; one whose removal left only what no attempt removes is set out of the sweep's
// way (dead_run_kept_prefix). Silent: nothing is reported and the run never changes.
void sweep_dead_runs();
