/*
 * Turns the cached folder's name into the full path of record 0. Parent and child both read the
 * name, open the cache root, place the folder and join the results, which pass through shared
 * static buffers, so the join comes last. The parent blocks stop signals meanwhile and returns
 * false on failure; the child reports it as fatal.
 */
#include "linux/cache_run.h"

#include "linux/oldest_c_library.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "linux/cache_folder.h"
#include "linux/reports.h"
#include "linux/record_files.h"
#include "linux/run_folder.h"
#include "payload/attached_data_reader.h"

namespace {

char folder_name[linux_cache_folder_name_capacity];
char main_relative[linux_path_capacity];
char placed[linux_path_capacity];

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The first stop signal pending on this (single) thread, or 0.
int pending_stop() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    for (int sig : stop_signals)
        if (sigismember(&pending, sig) == 1) return sig;
    return 0;
}

bool stop_pending() { return pending_stop() != 0; }

bool join_entry(char* entry_path) {
    int n = std::snprintf(entry_path, linux_path_capacity, "%s/%s", placed, main_relative);
    // snprintf returns the untruncated length: a result equal to the capacity has already lost its
    // last character to the terminator.
    return n > 0 && n < static_cast<int>(linux_path_capacity);
}

}  // namespace

bool linux_executable_is_cached() { return read_linux_cache_folder_name(folder_name); }

bool prepare_linux_cached_run(char* entry_path) {
    if (!read_linux_cache_folder_name(folder_name)) return false;
    sigset_t stops;
    sigset_t started_with;
    sigemptyset(&stops);
    for (int sig : stop_signals) sigaddset(&stops, sig);
    // Blocked signals stay pending, which is what lets pending_stop see them; unblocked, they
    // would act at once, in the middle of placing.
    if (sigprocmask(SIG_BLOCK, &stops, &started_with) != 0) return false;
    bool stopped = false;
    if (!open_linux_cache_root() || !place_linux_cache_folder(folder_name, main_relative, true,
                                                              stop_pending, &stopped, placed)) {
        // SIGINT stands in when pending_stop gives 0, as it does if sigpending fails.
        if (stopped) end_by_signal(pending_stop() != 0 ? pending_stop() : SIGINT);
        return false;
    }
    sweep_linux_cache_root(folder_name);
    if (!join_entry(entry_path)) return false;
    // A stop that came meanwhile is delivered here, by the process's own dispositions: the
    // cached folder is complete and needs no clean-up.
    sigprocmask(SIG_SETMASK, &started_with, nullptr);  // its result is not examined: see above
    return true;
}

void prepare_linux_cached_child(char* entry_path) {
    bool stopped = false;
    // The short-circuit order matters: each step needs the one before it.
    if (!read_linux_cache_folder_name(folder_name) || !open_linux_cache_root() ||
        !place_linux_cache_folder(folder_name, main_relative, false, stop_pending, &stopped,
                                  placed) ||
        !join_entry(entry_path)) {
        fatal_message("Error, couldn't find the parent's cached folder.");
    }
}
