#include "linux/run_folder.h"

#include "linux/oldest_c_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/random_token.h"
#include "linux/record_files.h"
#include "linux/reports.h"
#include "linux/runtime_spec.h"
#include "linux/run_token.h"
#include "linux/tree_removal.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"

char run_base_path[linux_path_capacity];
char run_folder_name[128];
char run_folder_path[linux_path_capacity];

namespace {

// The chosen base folder, opened once; every later step is relative to it. Main thread.
int run_base_fd = -1;
// The run's folder as made: open while the run unpacks, its identity kept for the removal.
int run_folder_fd = -1;
bool run_folder_made = false;
dev_t run_folder_device = 0;
ino_t run_folder_inode = 0;

constexpr std::size_t random_length = random_token_length;
constexpr std::size_t time_us_length = 6;

// Copies a folder's path without its final slashes (the root stays "/").
bool copy_text(char* out, const char* text, std::size_t capacity) {
    std::size_t length = std::strlen(text);
    while (length > 1 && text[length - 1] == '/') --length;
    if (length + 1 > capacity) return false;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

// A full path to a folder that can be opened: its descriptor, or -1.
int open_folder(const char* path) {
    if (path == nullptr || path[0] != '/') return -1;
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool allows_execution(int folder) {
    struct statvfs status {};
    return fstatvfs(folder, &status) == 0 && (status.f_flag & ST_NOEXEC) == 0;
}

// Takes path as the base when it is a folder that allows execution.
bool try_base(const char* path) {
    int folder = open_folder(path);
    if (folder < 0) return false;
    if (!allows_execution(folder) || !copy_text(run_base_path, path, linux_path_capacity)) {
        close(folder);
        return false;
    }
    run_base_fd = folder;
    return true;
}

// Eight bytes of the system's generator (getrandom through its system call: the C library's
// wrapper is newer than the oldest C library this launcher runs on), else /dev/urandom.
void draw_random(unsigned char (&bytes)[8]) {
    if (syscall(SYS_getrandom, bytes, sizeof bytes, 0) == static_cast<long>(sizeof bytes)) return;
    int source = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool drawn =
        source >= 0 && read(source, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    if (source >= 0) close(source);
    if (!drawn) fatal_message("Error, couldn't draw random characters.");
}

// The shared rule (base/random_token.h) over bytes from the system's generator.
void random_token(char* out) {
    unsigned char bytes[8];
    draw_random(bytes);
    encode_random_token(bytes, out);
}

bool is_time_us(const char* text) {
    if (std::strlen(text) != time_us_length) return false;
    for (std::size_t i = 0; i < time_us_length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

bool is_random_token(const char* text) {
    if (std::strlen(text) != random_length) return false;
    for (std::size_t i = 0; i < random_length; ++i)
        if (std::strchr(random_token_alphabet, text[i]) == nullptr) return false;
    return true;
}

}  // namespace

int run_base_descriptor() { return run_base_fd; }

void choose_run_base() {
    if (open_unpack_dir(&run_base_fd, run_base_path)) return;  // --unpack-dir: the developer's
    const char* tmpdir = std::getenv("TMPDIR");
    const char* first = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
    int folder = open_folder(first);
    if (folder < 0) fatal_path("Error, couldn't open the temporary folder", first, errno);
    if (allows_execution(folder) && copy_text(run_base_path, first, linux_path_capacity)) {
        run_base_fd = folder;
        return;
    }
    close(folder);
    // The temporary folder is mounted noexec: the next places that allow running programs.
    if (try_base(std::getenv("XDG_RUNTIME_DIR"))) return;
    char cache[linux_path_capacity];
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache_home != nullptr && cache_home[0] == '/') {
        if (try_base(cache_home)) return;
    } else if (home != nullptr && home[0] == '/' &&
               std::snprintf(cache, sizeof cache, "%s/.cache", home) <
                   static_cast<int>(sizeof cache)) {
        if (try_base(cache)) return;
    }
    std::fprintf(stderr,
                 "Error, the temporary folder '%s' does not allow running programs (it is mounted "
                 "noexec), nor does XDG_RUNTIME_DIR or the cache folder: set TMPDIR to a folder "
                 "that does.\n",
                 first);
    _exit(2);
}

bool name_run_folder(long parent_id) {
    const char* time_us = std::getenv("TORVEL_ONEFILE_TIME_US");
    const char* random = std::getenv("TORVEL_ONEFILE_RANDOM");
    char computed_time[24];
    char computed_random[16];
    if (time_us == nullptr) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::snprintf(computed_time, sizeof computed_time, "%06u",
                      static_cast<unsigned>((now.tv_nsec / 1000) % 1000000));
        if (setenv("TORVEL_ONEFILE_TIME_US", computed_time, 1) != 0) return false;
        time_us = computed_time;
    }
    if (random == nullptr) {
        random_token(computed_random);
        if (setenv("TORVEL_ONEFILE_RANDOM", computed_random, 1) != 0) return false;
        random = computed_random;
    }
    if (!is_time_us(time_us) || !is_random_token(random)) return false;
    std::snprintf(run_folder_name, sizeof run_folder_name, "onefile_%ld_%s_%s", parent_id, time_us,
                  random);
    const char* separator = std::strcmp(run_base_path, "/") == 0 ? "" : "/";
    int n = std::snprintf(run_folder_path, sizeof run_folder_path, "%s%s%s", run_base_path,
                          separator, run_folder_name);
    return n > 0 && static_cast<std::size_t>(n) < sizeof run_folder_path;
}

bool unpack_records(bool (*stop_requested)()) {
    open_attached_data();
    if (mkdirat(run_base_fd, run_folder_name, 0700) != 0) {
        fatal_path("Error, couldn't create target directory", run_folder_path, errno);
    }
    run_folder_fd =
        openat(run_base_fd, run_folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (run_folder_fd < 0 || file_status(run_folder_fd, &status) != 0) {
        fatal_path("Error, couldn't create target directory", run_folder_path, errno);
    }
    run_folder_made = true;
    run_folder_device = status.st_dev;
    run_folder_inode = status.st_ino;
    if (fchmod(run_folder_fd, 0700) != 0) {
        fatal_path("Error, couldn't create target directory", run_folder_path, errno);
    }
    // The run's liveness token, held until the run and what it started end. Its result is not
    // examined: a folder without its token is only never swept (linux/run_token.h).
    hold_run_token(run_folder_fd);
    return unpack_records_into(run_folder_fd, run_folder_path, false, stop_requested) ==
           unpack_result::done;
}

void read_entry_path(char* out) {
    open_attached_data();
    read_entry_record_path(run_folder_path, out);
}

void remove_run_folder() {
    if (!run_folder_made) return;
    run_folder_made = false;
    if (run_folder_fd >= 0) close(run_folder_fd);
    run_folder_fd = -1;
    // The folder at its name, opened as itself, must still be the one made: a folder swapped in
    // meanwhile, or a link, is left. Its result is not examined: what could not be removed
    // stays, and the folder with it.
    remove_folder_tree(run_base_fd, run_folder_name, run_folder_device, run_folder_inode);
}
