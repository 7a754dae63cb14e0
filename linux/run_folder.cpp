#include "linux/run_folder.h"

#include "linux/oldest_c_library.h"

#include <dirent.h>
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
#include "linux/reports.h"
#include "linux/runtime_spec.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"

char run_base_path[linux_path_capacity];
char run_folder_name[128];
char run_folder_path[linux_path_capacity];
char entry_file_path[linux_path_capacity];

namespace {

// The chosen base folder, opened once; every later step is relative to it. Main thread.
int run_base_fd = -1;
// The run's folder as made: open while the run unpacks, its identity kept for the removal.
int run_folder_fd = -1;
bool run_folder_made = false;
dev_t run_folder_device = 0;
ino_t run_folder_inode = 0;

// The record loop's buffers: the name, its relative path, and the chunk being written.
wchar_t name_buffer[record_name_capacity];
char relative_path[linux_path_capacity];
char entry_path[linux_path_capacity];
unsigned char write_chunk[write_chunk_size];
// The folder of the latest file, relative to the run's folder, and its descriptor (records
// come sorted, so most files share the folder of the one before).
char open_folder_path[linux_path_capacity];
int open_folder_fd = -1;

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

// Writes all of count bytes, retrying what a signal or a short write leaves.
bool write_all(int fd, const unsigned char* data, std::size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// The folder part of relative_path (up to its last '/'), made where missing and opened part by
// part from the run's folder, never through a link (O_NOFOLLOW on every part): its descriptor.
int open_record_folder(std::size_t folder_length) {
    if (open_folder_fd >= 0 && std::strlen(open_folder_path) == folder_length &&
        std::memcmp(open_folder_path, relative_path, folder_length) == 0) {
        return open_folder_fd;
    }
    if (open_folder_fd >= 0 && open_folder_fd != run_folder_fd) close(open_folder_fd);
    open_folder_fd = -1;
    int current = run_folder_fd;
    std::size_t start = 0;
    char part[linux_path_capacity];
    while (start < folder_length) {
        std::size_t end = start;
        while (end < folder_length && relative_path[end] != '/') ++end;
        std::memcpy(part, relative_path + start, end - start);
        part[end - start] = '\0';
        // A folder an earlier record made is there already; anything else in its place (a
        // file, a link) fails to open as a folder below.
        if (mkdirat(current, part, 0700) != 0 && errno != EEXIST) {
            fatal_path("Error, failed to open for writing", entry_path, errno);
        }
        int next = openat(current, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error_number = errno;
        if (current != run_folder_fd) close(current);
        if (next < 0) fatal_path("Error, failed to open for writing", entry_path, error_number);
        current = next;
        start = end + 1;
    }
    std::memcpy(open_folder_path, relative_path, folder_length);
    open_folder_path[folder_length] = '\0';
    open_folder_fd = current;
    return current;
}

// A record whose name an earlier record of the same data took (hand-made data; the packer
// writes each name once): the file there is reused only when it is a plain file with no other
// name, opened as itself, so nothing outside the folder changes.
int reopen_duplicate(int folder, const char* leaf) {
    int file = openat(folder, leaf, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return -1;
    struct stat status {};
    if (file_status(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
        ftruncate(file, 0) == 0) {
        return file;
    }
    close(file);
    errno = EEXIST;
    return -1;
}

// Writes one record's content (size bytes) into a new file at relative_path; false when a stop
// came between two chunks (the file is closed, the clean-up removes it).
bool write_record(std::uint64_t size, bool executable, bool (*stop_requested)()) {
    const char* slash = std::strrchr(relative_path, '/');
    const std::size_t folder_length =
        slash == nullptr ? 0 : static_cast<std::size_t>(slash - relative_path);
    const char* leaf = slash == nullptr ? relative_path : slash + 1;
    int folder = open_record_folder(folder_length);
    const mode_t mode = executable ? 0700 : 0600;
    int file = openat(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file < 0 && errno == EEXIST) file = reopen_duplicate(folder, leaf);
    if (file < 0) fatal_path("Error, failed to open for writing", entry_path, errno);
    // The mode exactly, whatever the umask took away.
    if (fchmod(file, mode) != 0) fatal_errno("Error, couldn't unpack file to target path.", errno);
    while (size > 0) {
        if (stop_requested()) {
            close(file);
            return false;
        }
        std::size_t n = size < write_chunk_size ? static_cast<std::size_t>(size) : write_chunk_size;
        read_attached_data(write_chunk, n);
        if (!write_all(file, write_chunk, n)) {
            fatal_errno("Error, couldn't unpack file to target path.", errno);
        }
        size -= n;
    }
    if (close(file) != 0) fatal_errno("Error, couldn't unpack file to target path.", errno);
    return true;
}

// Reads the next record's name into relative_path (and entry_path, its full path for reports);
// false at the end marker. A name that would leave the folder is a fatal report.
bool next_record_path() {
    if (!read_record_name(name_buffer)) return false;
    bool contained = record_name_to_relative_path(name_buffer, relative_path, linux_path_capacity);
    int n = std::snprintf(entry_path, sizeof entry_path, "%s/%s", run_folder_path,
                          contained ? relative_path : "");
    if (!contained || n < 0 || static_cast<std::size_t>(n) >= sizeof entry_path) {
        fatal_path("Error, failed to open for writing", entry_path, ENAMETOOLONG);
    }
    return true;
}

// Empties the folder open as folder (its descriptor is taken and closed): every entry on the
// folder's own device, by its name relative to the folder, links removed as links. A pass
// that removed something is followed by another, since a directory's listing may miss entries
// removed while it is read.
void empty_folder(int folder, dev_t device) {
    DIR* listing = fdopendir(folder);
    if (listing == nullptr) {
        close(folder);
        return;
    }
    bool removed = true;
    while (removed) {
        removed = false;
        rewinddir(listing);
        while (dirent* entry = readdir(listing)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            struct stat status {};
            if (file_status_at(dirfd(listing), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Anything mounted here belongs to another file system: left as it is.
            if (status.st_dev != device) continue;
            if (S_ISDIR(status.st_mode)) {
                int inner =
                    openat(dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0) continue;
                struct stat opened {};
                if (file_status(inner, &opened) != 0 || opened.st_dev != device ||
                    opened.st_ino != status.st_ino) {
                    close(inner);  // swapped since it was listed: left
                    continue;
                }
                // A folder the application made read-only is emptied all the same: it is the run's.
                // Its result is not examined: a folder that stays full is left.
                fchmod(inner, 0700);
                empty_folder(inner, device);
                if (unlinkat(dirfd(listing), name, AT_REMOVEDIR) == 0) removed = true;
            } else if (unlinkat(dirfd(listing), name, 0) == 0) {
                removed = true;
            }
        }
    }
    closedir(listing);
}

}  // namespace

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
    for (bool first = true; next_record_path(); first = false) {
        if (first) std::memcpy(entry_file_path, entry_path, sizeof entry_path);
        std::uint64_t size = 0;
        read_attached_data(&size, record_size_field_bytes);  // little-endian, as this machine
        const bool executable = (size & record_size_executable_bit) != 0;
        if (!write_record(size & record_size_mask, executable, stop_requested)) return false;
        if (stop_requested()) return false;
    }
    close_attached_data();
    if (open_folder_fd >= 0 && open_folder_fd != run_folder_fd) close(open_folder_fd);
    open_folder_fd = -1;
    return true;
}

void read_entry_path(char* out) {
    open_attached_data();
    if (!read_record_name(name_buffer))
        fatal_message("Error, attached data holds no main library.");
    if (!record_name_to_relative_path(name_buffer, relative_path, linux_path_capacity)) {
        fatal_message("Error, couldn't decode attached data.");
    }
    int n = std::snprintf(out, linux_path_capacity, "%s/%s", run_folder_path, relative_path);
    if (n < 0 || static_cast<std::size_t>(n) >= linux_path_capacity) {
        fatal_message("Error, couldn't decode attached data.");
    }
}

void remove_run_folder() {
    if (!run_folder_made) return;
    run_folder_made = false;
    if (open_folder_fd >= 0 && open_folder_fd != run_folder_fd) close(open_folder_fd);
    open_folder_fd = -1;
    if (run_folder_fd >= 0) close(run_folder_fd);
    run_folder_fd = -1;
    // The folder at its name, opened as itself, must still be the one made: a folder swapped in
    // meanwhile, or a link, is left.
    int folder =
        openat(run_base_fd, run_folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    struct stat status {};
    if (file_status(folder, &status) != 0 || status.st_dev != run_folder_device ||
        status.st_ino != run_folder_inode) {
        close(folder);
        return;
    }
    fchmod(folder, 0700);  // its result is not examined: a folder that stays full is left
    empty_folder(folder, run_folder_device);
    // Its result is not examined: what could not be removed stays, and the folder with it.
    unlinkat(run_base_fd, run_folder_name, AT_REMOVEDIR);
}

bool remove_folder_by_identity(int parent, const char* name, dev_t device, ino_t inode) {
    int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    struct stat status {};
    if (file_status(folder, &status) != 0 || status.st_dev != device || status.st_ino != inode) {
        close(folder);
        return false;
    }
    fchmod(folder, 0700);  // its result is not examined: a folder that stays full is left
    empty_folder(folder, device);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

bool record_name_to_relative_path(const wchar_t* name, char* out, std::size_t capacity) {
    std::size_t length = 0;
    std::size_t part_start = 0;
    auto put = [&](unsigned char byte) {
        if (length + 1 >= capacity) return false;
        out[length++] = static_cast<char>(byte);
        return true;
    };
    // Ends the part that began at part_start: not empty, not "." or "..".
    auto end_part = [&]() {
        std::size_t part = length - part_start;
        if (part == 0) return false;
        if (out[part_start] == '.' && (part == 1 || (part == 2 && out[part_start + 1] == '.')))
            return false;
        return true;
    };
    for (std::size_t i = 0; name[i] != L'\0'; ++i) {
        std::uint32_t unit = static_cast<std::uint32_t>(name[i]) & 0xFFFF;
        if (unit == '\\' || unit == '/') {
            if (!end_part() || !put('/')) return false;
            part_start = length;
            continue;
        }
        std::uint32_t code = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = static_cast<std::uint32_t>(name[i + 1]) & 0xFFFF;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
        bool fits = true;
        if (code < 0x80) {
            fits = put(static_cast<unsigned char>(code));
        } else if (code < 0x800) {
            fits = put(0xC0 | (code >> 6)) && put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            fits = put(0xE0 | (code >> 12)) && put(0x80 | ((code >> 6) & 0x3F)) &&
                   put(0x80 | (code & 0x3F));
        } else {
            fits = put(0xF0 | (code >> 18)) && put(0x80 | ((code >> 12) & 0x3F)) &&
                   put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
        }
        if (!fits) return false;
    }
    if (!end_part()) return false;
    out[length] = '\0';
    return true;
}
