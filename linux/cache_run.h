// The run of a Linux executable packed with --cache. Main thread only, before any other thread.
//
// Parent role: the application runs from its cached folder (linux/cache_folder.h) in the process
// the user started, with no child and nothing to remove at the end: the caller publishes what
// the default mode's child would see (TORVEL_ONEFILE_PARENT as this process, TORVEL_ONEFILE_
// DIRECTORY, TORVEL_ORIGINAL_ARGV0; no TORVEL_ONEFILE_TIME_US or TORVEL_ONEFILE_RANDOM) and loads
// record 0 from the cached folder (or executes it, --run). While the folder is placed, the stop
// signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are blocked and looked for between chunks: a stop
// while a first start unpacks removes its work folder and ends the process by that signal.
// Afterwards the signal mask is the one the process was started with, so the application's own
// handlers (or the default actions) decide. Whenever the cache can't be used, the run goes on in
// the default mode, silently.
//
// Child role (an application that starts its own executable again): when the parent ran from the
// cache (it published no random part), the child runs from the same cached folder.
#pragma once

// True when the executable is packed with --cache.
bool linux_executable_is_cached();

// Parent role: true when the run goes on from the cached folder, record 0's full path there in
// entry_path (linux_path_capacity bytes). False: the default mode runs (the stop signals are
// left blocked for it).
bool prepare_linux_cached_run(char* entry_path);

// Child role of a cached parent: record 0's full path in the parent's cached folder, held as the
// parent holds it; a folder that is not complete is a fatal report.
void prepare_linux_cached_child(char* entry_path);
