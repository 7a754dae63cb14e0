// The run of an executable packed with --cache. Main thread only.
//
// Parent role: the application runs from its cached folder (cache/cache_folder.h) in this
// same process, with no child: the launcher prepares what the default mode's child would
// see (TORVEL_ONEFILE_DIRECTORY and TORVEL_ORIGINAL_ARGV0 set, the child's argument vector,
// the main library's path in the folder), and the run sequence hands over to the main
// library (launcher/main_library.h) with the child's search order.
// Nothing is removed at the end and no console control handler is registered: the
// application's own handlers, or the system's, decide what an interrupt does. Whenever
// the folder can't be used, the run goes on in the default mode, silently.
//
// Child role (an application that starts its own executable again): when the parent ran
// from the cache (it published no {RANDOM} part), the child runs the main library from
// the same cached folder.
#pragma once

// What a run from the cached folder needs: the folder, its main library's path (both the
// cache's own buffers, valid for the process's life) and what run_code gets.
struct cached_run {
    const wchar_t* folder;
    const wchar_t* main_library;
    int argument_count;
    wchar_t** arguments;
};

// True when the run goes on from the cached folder, described in *run. False when the
// executable is not cached, the cache can't be used this time (parent role), or the parent ran
// in the default mode (child role): the default run sequence goes on, with nothing changed
// but what the default mode changes anyway (the parent's environment is already prepared).
bool prepare_cached_run(bool child, cached_run* run);
