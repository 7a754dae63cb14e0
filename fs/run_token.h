// The liveness token of a run: a named mutex that a run creates before it makes its folder
// and holds until its process ends, whatever ends it (the system closes a dead process's
// handles, and the object goes with the last one). A sweep takes a folder for a dead run's
// only when the folder's token is gone and the run's process id proves nothing else
// (run_is_dead, fs/dead_runs.h): a folder's times are no proof, an application can set
// them, and Wine reports a folder's last write as its creation.
//
// The name: run_token_prefix, then the folder's own name (a target directory's
// "onefile_<pid>_<digits>_<random>", or a cache work or set-aside folder's
// "<name>-<id>.tmp-<pid>-<random>"), which the random part makes unique. It lives in the
// Global namespace, which every session sees: a user with two sessions shares one
// temporary folder and one cache, and a token in the session's own namespace would look
// gone from the other session. Any user may make a mutex there; the worst another program
// can do with a name is to make a dead run's folder look alive, so that it stays.
// The token's handle is inheritable: the run's child holds it too, and so does every process
// started with handles inherited below it (as most programs start theirs), so the processes a
// run leaves running keep its folder alive after its parent ended; those started otherwise are
// looked for by their program file (process_runs_from, fs/dead_runs.h).
// Main thread; the tokens' handles are never closed.
#pragma once

#include <cstddef>

inline constexpr wchar_t run_token_prefix[] = L"Global\\torvel-run-";
// The prefix and a folder name of up to 127 units, with the terminator.
inline constexpr std::size_t run_token_name_capacity = 160;

// The token's name for folder_name into out (run_token_name_capacity units); false when
// folder_name is too long or holds a backslash.
bool form_run_token_name(const wchar_t* folder_name, wchar_t* out);

// Creates the token of the folder whose path (or bare name) is folder and keeps it for the
// rest of the process. Its result is not examined by the callers: a token that can't be made
// (a name that someone else's object of another kind holds, no memory) leaves the run's
// folder to the process-id proof alone, as before tokens existed.
void hold_run_token(const wchar_t* folder);

// True when the token of folder_name exists (or its existence can't be ruled out: any
// failure other than "not found" counts as alive).
bool run_token_alive(const wchar_t* folder_name);
