// The folders of dead runs on Linux. A parent killed from outside (kill -9, an out-of-memory
// kill) or a run cut off by a power loss leaves its run's folder where it was made; a later
// start removes such folders from the folder its own run's folder is made in, when it can prove
// their runs dead, and nothing else. Parent role, main thread, before its own folder is made;
// the child role never sweeps. Its only state is scratch buffers of a single call.
#pragma once

#include <sys/types.h>

// At most this many folders are removed per start, at most this many candidates (names of the
// run folders' form) are looked at, and no folder is begun once this much time has passed since
// the sweep began; the rest go on later starts, so that a crowded temporary folder, or one full
// of live runs' folders, costs a start little.
inline constexpr int dead_run_removal_limit = 8;
inline constexpr int dead_run_candidate_limit = 64;
inline constexpr long dead_run_budget_ms = 100;

// True for the whole name of a run's folder as the launcher makes it:
// "onefile_<pid>_<6 digits>_<11 characters of the random alphabet>", the process id in decimal
// digits without a leading zero, at most 4194304 (the kernel's largest). Exposed for the tests.
bool is_run_folder_name(const char* name);

// True when a process runs a program from a folder named folder_name (a component of its program
// file's path), or when that can't be ruled out (no process list). See dead_runs.cpp.
bool process_runs_from(const char* folder_name);

// Sweeps the folder open as base (its descriptor stays the caller's). Each entry is a candidate
// only when its whole name has the run folders' form (is_run_folder_name) and it is a folder in
// its own place: no link (never followed), on base's file system, owned by this process's user
// (another user's folders are theirs to sweep), opened as itself and checked to be the entry
// listed (device and inode). It is removed only when its run is proven dead: its token
// (linux/run_token.h) is there and this process takes it (no process holds it), and no process
// runs a program from it (process_runs_from). The token is held while the folder is removed
// (remove_folder_tree, linux/tree_removal.h: by descriptor, the token last, so a sweep cut off
// halfway leaves the token and a later start goes on). What the walk can't remove (another file
// system mounted inside) stays, without its token: it is not walked again. Within the limits above;
// between two folders, a stop (stop_requested() true, nullptr: none) ends the sweep. Silent:
// nothing is reported and the run never changes.
void sweep_dead_runs(int base, bool (*stop_requested)());
