#include "linux/cache_folder.h"

#include "linux/oldest_c_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/random_token.h"
#include "linux/cache_index.h"
#include "linux/record_files.h"
#include "linux/reports.h"
#include "linux/run_folder.h"
#include "linux/runtime_spec.h"
#include "linux/tree_removal.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"

namespace {

// The root, opened once (run-long), and its path.
int root_fd = -1;
char root_path[linux_path_capacity];
// A work or set-aside name of this run, and a path in the root.
char run_folder_name_buffer[linux_cache_folder_name_capacity + 64];
char joined_path[linux_path_capacity];

constexpr char work_marker[] = ".tmp-";
constexpr char set_aside_marker[] = ".old-";
// renameat2's flag (linux/fs.h): the rename fails when the new name is taken.
constexpr unsigned rename_noreplace = 1;

// renameat2 through its system call (the C library's wrapper came with glibc 2.28). ENOSYS or
// EINVAL (a kernel before 3.15, a file system without it): false, and nothing is renamed; the
// cache then goes unused (a plain rename could replace an empty folder someone else made).
bool rename_no_replace(const char* from, const char* to) {
    return syscall(SYS_renameat2, root_fd, from, root_fd, to, rename_noreplace) == 0;
}

bool join_root(const char* name) {
    const char* separator = std::strcmp(root_path, "/") == 0 ? "" : "/";
    int n = std::snprintf(joined_path, sizeof joined_path, "%s%s%s", root_path, separator, name);
    return n > 0 && static_cast<std::size_t>(n) < sizeof joined_path;
}

// A name for this run: folder_name, marker, this process's id, '-' and a random token.
bool make_run_name(const char* folder_name, const char* marker) {
    unsigned char bytes[8];
    if (syscall(SYS_getrandom, bytes, sizeof bytes, 0) != static_cast<long>(sizeof bytes)) {
        int source = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        bool drawn =
            source >= 0 && read(source, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        if (source >= 0) close(source);
        if (!drawn) return false;
    }
    char token[random_token_length + 1];
    encode_random_token(bytes, token);
    int n = std::snprintf(run_folder_name_buffer, sizeof run_folder_name_buffer, "%s%s%ld-%s",
                          folder_name, marker, static_cast<long>(getpid()), token);
    return n > 0 && static_cast<std::size_t>(n) < sizeof run_folder_name_buffer;
}

void sleep_ms(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    // Its result is not examined: a signal that cuts the pause short only shortens a wait.
    nanosleep(&pause, nullptr);
}

// True when the folder open as fd is still the entry name under the root (no link).
bool still_at_place(int fd, const char* name, struct stat* identity) {
    struct stat there {};
    return file_status(fd, identity) == 0 &&
           file_status_at(root_fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(there.st_mode) && there.st_dev == identity->st_dev &&
           there.st_ino == identity->st_ino;
}

// Sets the folder name (open as fd, exclusively locked by this run) aside under a set-aside
// name of this run and removes it by identity. False when it could not be renamed.
bool set_aside_and_remove(int fd, const char* folder_name, const char* name) {
    struct stat identity {};
    if (!still_at_place(fd, name, &identity) || !make_run_name(folder_name, set_aside_marker) ||
        !rename_no_replace(name, run_folder_name_buffer)) {
        return false;
    }
    struct stat moved {};
    if (file_status_at(root_fd, run_folder_name_buffer, &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
        moved.st_dev != identity.st_dev || moved.st_ino != identity.st_ino) {
        // Swapped between the check and the rename: put back what was moved, leave it.
        // Its result is not examined: a name taken meanwhile leaves it where it is.
        rename_no_replace(run_folder_name_buffer, name);
        return false;
    }
    // Its result is not examined: what can't be removed stays, under this run's dead name,
    // and a later start's sweep tries again.
    remove_folder_tree(root_fd, run_folder_name_buffer, identity.st_dev, identity.st_ino);
    return true;
}

enum class hold_result { held, missing, damaged_removed, unusable };

// The complete folder name, held with a shared lock; a damaged one set aside and removed when
// no run uses it (with_set_aside).
hold_result hold_complete_folder(const char* name, char* main_relative, bool with_set_aside,
                                 char* placed) {
    // Bounded: each round that finds the folder held exclusively waits 10 ms, and a folder
    // moved away between its opening and its lock is looked up again a bounded number of times.
    for (int waited = 0, moved = 0; waited < linux_cache_lock_wait_ms && moved < 100;) {
        // Not O_CLOEXEC: a --run program executed in this process keeps the lock.
        int fd = openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0) return errno == ENOENT ? hold_result::missing : hold_result::unusable;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            // Held exclusively: being set aside, or just renamed into place by its maker.
            close(fd);
            sleep_ms(10);
            waited += 10;
            continue;
        }
        struct stat identity {};
        if (!still_at_place(fd, name, &identity)) {
            close(fd);  // set aside meanwhile: looked up again
            ++moved;
            continue;
        }
        if (linux_cache_index_matches(fd, main_relative)) {
            if (!join_root(name)) {
                close(fd);
                return hold_result::unusable;
            }
            std::memcpy(placed, joined_path, std::strlen(joined_path) + 1);
            return hold_result::held;  // fd stays open: the lock lasts as long as the process
        }
        // Damaged: set aside only when no other run holds it (the shared lock becomes exclusive).
        hold_result result = hold_result::unusable;
        if (with_set_aside && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            set_aside_and_remove(fd, name, name)) {
            result = hold_result::damaged_removed;
        }
        close(fd);
        return result;
    }
    return hold_result::unusable;
}

// The work folder being unpacked, for the clean-up of a fatal report (damaged attached data)
// raised meanwhile: removed by identity. Main thread.
char unpacking_name[sizeof run_folder_name_buffer];
struct stat unpacking_identity {};

void remove_unpacking_folder() {
    // Its result is not examined: what can't be removed stays for a later start's sweep.
    remove_folder_tree(root_fd, unpacking_name, unpacking_identity.st_dev,
                       unpacking_identity.st_ino);
}

// Unpacks into a new work folder of this run, indexes it and renames it into place as name.
// True when it is in place; false with *taken_by_other when another start's copy took the
// place first (this copy is removed).
bool unpack_into_place(const char* name, const char* main_relative, bool (*stop_requested)(),
                       bool* stopped, bool* taken_by_other) {
    if (!make_run_name(name, work_marker)) return false;
    const char* work = run_folder_name_buffer;
    char work_name[sizeof run_folder_name_buffer];
    std::memcpy(work_name, work, sizeof work_name);
    if (mkdirat(root_fd, work_name, 0700) != 0) return false;
    int fd = openat(root_fd, work_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat identity {};
    if (fd < 0 || file_status(fd, &identity) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Not this run's folder after all (swapped in meanwhile), or no lock: left alone.
        if (fd >= 0) close(fd);
        return false;
    }
    fchmod(fd, 0700);  // its result is not examined: the umask can only have narrowed it
    char work_path[linux_path_capacity];
    bool ok = join_root(work_name);
    if (ok) std::memcpy(work_path, joined_path, std::strlen(joined_path) + 1);
    std::memcpy(unpacking_name, work_name, sizeof unpacking_name);
    unpacking_identity = identity;
    set_run_cleanup(remove_unpacking_folder);
    unpack_result unpacked = unpack_result::failed;
    if (ok) {
        open_attached_data();
        unpacked = unpack_records_into(fd, work_path, true, stop_requested);
        // A failed unpacking leaves the reader open; done closed it at the end marker.
        if (unpacked == unpack_result::failed) close_attached_data();
    }
    set_run_cleanup(nullptr);
    if (unpacked == unpack_result::stopped) *stopped = true;
    ok = unpacked == unpack_result::done && write_linux_cache_index(fd, main_relative) &&
         fsync(fd) == 0;
    if (ok && !rename_no_replace(work_name, name)) {
        ok = false;
        *taken_by_other = errno == EEXIST || errno == ENOTEMPTY;
    }
    if (!ok) {
        // Its result is not examined: what can't be removed stays for a later start's sweep.
        remove_folder_tree(root_fd, work_name, identity.st_dev, identity.st_ino);
        close(fd);
        return false;
    }
    // Its result is not examined: the folder is complete either way; only its rename may not
    // have reached the disk yet, and an index that then does not match is unpacked again.
    fsync(root_fd);
    close(fd);  // the exclusive lock goes; the caller takes a shared one as every start does
    return true;
}

// Record 0's path relative to the folder into out (linux_path_capacity bytes), read from the
// attached data, which is closed again; false when there is none or it would leave the folder
// (the default mode then reports it as it does).
bool read_record0_path(char* out) {
    static wchar_t name[record_name_capacity];
    open_attached_data();
    const bool named = read_record_name(name);
    close_attached_data();
    return named && record_name_to_relative_path(name, out, linux_path_capacity);
}

// The part of name after folder_name's "<name>-": true when it is 32 lowercase hexadecimal
// digits (an id) and, with the rest after it, what follows (nothing, or a marker and a run's
// "<pid>-<random>").
bool is_id_text(const char* text) {
    for (std::size_t i = 0; i < cache_id_text_length; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_run_suffix(const char* text) {
    if (std::strncmp(text, work_marker, 5) != 0 && std::strncmp(text, set_aside_marker, 5) != 0)
        return false;
    text += 5;
    std::size_t digits = 0;
    while (text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 10 || text[digits] != '-') return false;
    text += digits + 1;
    if (std::strlen(text) != random_token_length) return false;
    for (std::size_t i = 0; i < random_token_length; ++i)
        if (std::strchr(random_token_alphabet, text[i]) == nullptr) return false;
    return true;
}

}  // namespace

bool read_linux_cache_folder_name(char* folder_name) {
    wchar_t wide[linux_cache_folder_name_capacity];
    if (!read_cache_folder_name(wide, linux_cache_folder_name_capacity)) return false;
    std::size_t i = 0;
    for (; wide[i] != L'\0'; ++i) folder_name[i] = static_cast<char>(wide[i]);  // ASCII
    folder_name[i] = '\0';
    return true;
}

bool open_linux_cache_root() {
    wchar_t spec[folder_spec_field_units + 1];
    if (!read_folder_spec(folder_spec::cache_dir, spec, folder_spec_field_units + 1)) {
        const wchar_t default_root[] = L"{CACHE_DIR}/torvel";
        std::memcpy(spec, default_root, sizeof default_root);
    }
    if (!expand_linux_folder_spec(spec, root_path, sizeof root_path)) return false;
    char in_the_way[linux_path_capacity];
    root_fd = open_or_make_folder(root_path, true, in_the_way, sizeof in_the_way);
    if (root_fd < 0) return false;
    struct statvfs status {};
    if (fstatvfs(root_fd, &status) != 0 || (status.f_flag & ST_NOEXEC) != 0) {
        close(root_fd);
        root_fd = -1;
        return false;
    }
    return true;
}

bool place_linux_cache_folder(const char* folder_name, char* main_relative, bool with_unpacking,
                              bool (*stop_requested)(), bool* stopped, char* placed) {
    *stopped = false;
    // A few rounds: a folder set aside or taken by another start is looked up again.
    for (int round = 0; round < 4; ++round) {
        switch (hold_complete_folder(folder_name, main_relative, with_unpacking, placed)) {
            case hold_result::held:
                return true;
            case hold_result::unusable:
                return false;
            case hold_result::missing:
            case hold_result::damaged_removed:
                break;
        }
        if (!with_unpacking || !read_record0_path(main_relative)) return false;
        bool taken_by_other = false;
        if (!unpack_into_place(folder_name, main_relative, stop_requested, stopped,
                               &taken_by_other) &&
            !taken_by_other) {
            return false;
        }
    }
    return false;
}

void sweep_linux_cache_root(const char* folder_name) {
    const char* dash = std::strrchr(folder_name, '-');
    if (dash == nullptr || root_fd < 0) return;
    const std::size_t prefix = static_cast<std::size_t>(dash - folder_name) + 1;  // "<name>-"
    int listing_fd = openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DIR* listing = fdopendir(listing_fd);
    if (listing == nullptr) {
        close(listing_fd);
        return;
    }
    // The names to look at, collected first: the listing is not read while entries go.
    constexpr int candidate_limit = 64;
    static char candidates[candidate_limit][linux_cache_folder_name_capacity + 64];
    int count = 0;
    while (dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (count == candidate_limit) break;
        if (std::strncmp(name, folder_name, prefix) != 0 ||
            std::strlen(name) < prefix + cache_id_text_length || !is_id_text(name + prefix))
            continue;
        const char* rest = name + prefix + cache_id_text_length;
        const bool own_build = std::strncmp(name, folder_name, prefix + cache_id_text_length) == 0;
        const bool other_build = rest[0] == '\0' && !own_build;
        if (!other_build && !is_run_suffix(rest)) continue;
        if (std::strlen(name) >= sizeof candidates[0]) continue;
        std::memcpy(candidates[count++], name, std::strlen(name) + 1);
    }
    closedir(listing);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int removed = 0;
    timespec began{};
    clock_gettime(CLOCK_MONOTONIC, &began);
    for (int i = 0; i < count && removed < linux_cache_removal_limit; ++i) {
        timespec at{};
        clock_gettime(CLOCK_MONOTONIC, &at);
        const long spent_ms =
            (at.tv_sec - began.tv_sec) * 1000 + (at.tv_nsec - began.tv_nsec) / 1000000;
        if (spent_ms >= linux_cache_sweep_budget_ms) break;  // the rest go on later starts
        const char* name = candidates[i];
        const bool other_build = name[prefix + cache_id_text_length] == '\0';
        int fd = openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat identity {};
        // Exclusive: no run uses it (a run's lock dies with its process).
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_at_place(fd, name, &identity)) {
            close(fd);
            continue;
        }
        if (other_build) {
            if (linux_cache_folder_made_here(fd) && set_aside_and_remove(fd, folder_name, name))
                ++removed;
        } else if (now.tv_sec - identity.st_ctime >= linux_cache_dead_folder_age_seconds) {
            // A dead run's work or set-aside folder, old enough that its run had taken its lock.
            if (remove_folder_tree(root_fd, name, identity.st_dev, identity.st_ino)) ++removed;
        }
        close(fd);
    }
}
