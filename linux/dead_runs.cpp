#include "linux/dead_runs.h"

#include "linux/oldest_c_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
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
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A listed entry of base: the folder of a dead run removed (true), or left.
bool sweep_one(int base, const struct stat& base_status, const char* name) {
    struct stat listed {};
    if (file_status_at(base, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(listed.st_mode) ||
        listed.st_dev != base_status.st_dev || listed.st_uid != geteuid()) {
        return false;
    }
    int folder = open_folder_as(base, name, listed.st_dev, listed.st_ino);
    if (folder < 0) return false;
    ino_t token_inode = 0;
    int token = take_dead_run_token(folder, &token_inode);
    if (token < 0) {  // held, or no token: not proven dead
        close(folder);
        return false;
    }
    fchmod(folder, 0700);  // its result is not examined: a folder that stays full is left
    empty_folder_tree(folder, listed.st_dev, run_token_name);
    // The token last, while it is the one taken; then the folder.
    struct stat token_status {};
    if (file_status_at(folder, run_token_name, &token_status, AT_SYMLINK_NOFOLLOW) == 0 &&
        token_status.st_ino == token_inode && token_status.st_dev == listed.st_dev) {
        // Its result is not examined: a token that stays keeps the folder for a later start.
        unlinkat(folder, run_token_name, 0);
    }
    close(folder);
    // Its result is not examined: what is left stays (without its token, it is not walked again).
    remove_emptied_folder(base, name, listed.st_dev, listed.st_ino);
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
