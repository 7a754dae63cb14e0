#include "linux/dead_runs.h"

#include "linux/oldest_c_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/random_token.h"
#include "linux/run_token.h"
#include "linux/tree_removal.h"

namespace {

constexpr char run_folder_prefix[] = "onefile_";
constexpr std::size_t time_us_length = 6;
constexpr long largest_process_id = 4194304;  // PID_MAX_LIMIT on 64-bit systems

long milliseconds_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // its result is not examined: this clock always exists
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One program file's path at a time, for process_runs_from.
char program_path[4096];
char program_link[64];

// A listed entry of base: the folder of a dead run removed (true), or left.
bool sweep_one(int base, const struct stat& base_status, const char* name) {
    struct stat listed {};
    if (file_status_at(base, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(listed.st_mode) ||
        listed.st_dev != base_status.st_dev || listed.st_uid != geteuid()) {
        return false;
    }
    int folder = open_folder_as(base, name, listed.st_dev, listed.st_ino);
    if (folder < 0) return false;
    int token = take_dead_run_token(folder);
    close(folder);
    if (token < 0) return false;  // held, or no token: not proven dead
    if (process_runs_from(name)) {
        close(token);
        return false;
    }
    // Its result is not examined: what is left stays (without its token, it is not walked again).
    // The token is held until the folder is gone.
    remove_folder_tree(base, name, listed.st_dev, listed.st_ino);
    close(token);
    return true;
}

}  // namespace

bool is_run_folder_name(const char* name) {
    const std::size_t prefix_length = sizeof run_folder_prefix - 1;
    if (std::strncmp(name, run_folder_prefix, prefix_length) != 0) return false;
    const char* c = name + prefix_length;
    if (*c < '1' || *c > '9') return false;
    long id = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        id = id * 10 + (*c - '0');
        if (id > largest_process_id) return false;
    }
    if (*c++ != '_') return false;
    for (std::size_t i = 0; i < time_us_length; ++i, ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    if (*c++ != '_') return false;
    for (std::size_t i = 0; i < random_token_length; ++i, ++c) {
        if (*c == '\0' || std::strchr(random_token_alphabet, *c) == nullptr) return false;
    }
    return *c == '\0';
}

// The processes a run leaves running that did not keep its token's descriptor (a program started
// with its descriptors closed, as Python's subprocess and many daemons start theirs) still run
// from its folder once the token is gone. What is observable of them: the program file each
// process runs (/proc/<id>/exe, the path it was started from as the kernel resolved it). The
// folder's own name is looked for among that path's folders, not its whole path: the base may be
// named otherwise (a link in TMPDIR), and a run folder's name is unique (its random part). A
// process of another user, whose program file can't be read, is passed over: it can't run from a
// folder only this user may enter. Processes that run a program from elsewhere with a library or
// their current directory in the folder are not seen here.
bool process_runs_from(const char* folder_name) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return true;  // no list: doubt
    const std::size_t name_length = std::strlen(folder_name);
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(processes);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;  // not a process
        if (std::snprintf(program_link, sizeof program_link, "/proc/%s/exe", entry->d_name) >=
            static_cast<int>(sizeof program_link)) {
            continue;
        }
        const ssize_t n = readlink(program_link, program_path, sizeof program_path - 1);
        if (n <= 0) continue;  // ended meanwhile, a kernel thread, or another user's
        program_path[n] = '\0';
        for (const char* c = std::strchr(program_path, '/'); c != nullptr && !found;
             c = std::strchr(c + 1, '/')) {
            found = std::strncmp(c + 1, folder_name, name_length) == 0 && c[1 + name_length] == '/';
        }
    }
    closedir(processes);
    return found;
}

void sweep_dead_runs(int base, bool (*stop_requested)()) {
    struct stat base_status {};
    if (file_status(base, &base_status) != 0) return;
    // A listing of its own: the base opened again through itself.
    int own = openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return;
    DIR* listing = fdopendir(own);
    if (listing == nullptr) {
        close(own);
        return;
    }
    const long start = milliseconds_now();
    int removed = 0;
    int candidates = 0;
    while (removed < dead_run_removal_limit && candidates < dead_run_candidate_limit &&
           milliseconds_now() - start < dead_run_budget_ms &&
           (stop_requested == nullptr || !stop_requested())) {
        const dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        if (!is_run_folder_name(entry->d_name)) continue;
        ++candidates;
        if (sweep_one(base, base_status, entry->d_name)) ++removed;
    }
    closedir(listing);
}
