#include "linux/record_files.h"

#include "linux/oldest_c_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "linux/reports.h"
#include "payload/attached_data_reader.h"

char entry_file_path[linux_path_capacity];

namespace {

// What the writer fills, set by unpack_records_into before the loop runs. Writing thread only.
int writer_folder_fd = -1;
const char* writer_folder_path = "";
bool writer_for_cache = false;
bool (*writer_stop_requested)() = nullptr;

// The current record's path relative to the folder, and its full path (for reports).
char relative_path[linux_path_capacity];
char entry_path[linux_path_capacity];
// The folder of the latest file, relative to the folder being filled, and its descriptor
// (records come sorted, so most files share the folder of the one before).
char open_folder_path[linux_path_capacity];
int open_folder_fd = -1;

void close_open_folder() {
    if (open_folder_fd >= 0 && open_folder_fd != writer_folder_fd) close(open_folder_fd);
    open_folder_fd = -1;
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
// part from the folder being filled, never through a link (O_NOFOLLOW on every part): its
// descriptor, or -1 with errno set.
int open_record_folder(std::size_t folder_length) {
    if (open_folder_fd >= 0 && std::strlen(open_folder_path) == folder_length &&
        std::memcmp(open_folder_path, relative_path, folder_length) == 0) {
        return open_folder_fd;
    }
    close_open_folder();
    int current = writer_folder_fd;
    std::size_t start = 0;
    char part[linux_path_capacity];
    while (start < folder_length) {
        std::size_t end = start;
        while (end < folder_length && relative_path[end] != '/') ++end;
        std::memcpy(part, relative_path + start, end - start);
        part[end - start] = '\0';
        // Opened first: most parts are folders an earlier record made. A missing one is made
        // here; anything else in its place (a file, a link) fails to open as a folder.
        int next = openat(current, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && (mkdirat(current, part, 0700) == 0 || errno == EEXIST)) {
            next = openat(current, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int error_number = errno;
        if (current != writer_folder_fd) close(current);
        if (next < 0) {
            errno = error_number;
            return -1;
        }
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

// The run ends here unless the use allows a failure: a file of a cached folder that can't be
// made or written makes the caller fall back.
record_file refuse_file(const char* report, int error_number) {
    if (!writer_for_cache) fatal_path(report, entry_path, error_number);
    return no_record_file;
}

bool refuse_write(int file, int error_number) {
    close(file);
    if (!writer_for_cache) fatal_errno("Error, couldn't unpack file to target path.", error_number);
    return false;
}

}  // namespace

void place_record(const wchar_t* name, bool first) {
    bool contained = record_name_to_relative_path(name, relative_path, linux_path_capacity);
    int n = std::snprintf(entry_path, sizeof entry_path, "%s/%s", writer_folder_path,
                          contained ? relative_path : "");
    if (!contained || n < 0 || static_cast<std::size_t>(n) >= sizeof entry_path) {
        fatal_path("Error, failed to open for writing", entry_path, ENAMETOOLONG);
    }
    if (first) std::memcpy(entry_file_path, entry_path, sizeof entry_path);
}

record_file create_record_file(bool executable) {
    const char* slash = std::strrchr(relative_path, '/');
    const std::size_t folder_length =
        slash == nullptr ? 0 : static_cast<std::size_t>(slash - relative_path);
    const char* leaf = slash == nullptr ? relative_path : slash + 1;
    int folder = open_record_folder(folder_length);
    if (folder < 0) return refuse_file("Error, failed to open for writing", errno);
    const mode_t mode = executable ? 0700 : 0600;
    int file = openat(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file < 0 && errno == EEXIST) file = reopen_duplicate(folder, leaf);
    if (file < 0) return refuse_file("Error, failed to open for writing", errno);
    // The mode exactly, whatever the umask took away.
    if (fchmod(file, mode) != 0) {
        refuse_write(file, errno);
        return no_record_file;
    }
    return file;
}

bool write_record_chunk(record_file file, const unsigned char* data, std::size_t count) {
    int fd = static_cast<int>(file);
    return write_all(fd, data, count) || refuse_write(fd, errno);
}

bool finish_record_file(record_file file) {
    int fd = static_cast<int>(file);
    if (writer_for_cache && fsync(fd) != 0) return refuse_write(fd, errno);
    if (close(fd) != 0) {
        if (!writer_for_cache) fatal_errno("Error, couldn't unpack file to target path.", errno);
        return false;
    }
    return true;
}

bool stop_has_begun_for_writer() {
    return writer_stop_requested != nullptr && writer_stop_requested();
}

// The caller cleans up: the file is closed so that nothing more is written.
void yield_to_stop(record_file file) {
    if (file != no_record_file) close(static_cast<int>(file));
}

unpack_result unpack_records_into(int folder_fd, const char* folder_path, bool for_cache,
                                  bool (*stop_requested)()) {
    writer_folder_fd = folder_fd;
    writer_folder_path = folder_path;
    writer_for_cache = for_cache;
    writer_stop_requested = stop_requested;
    open_folder_fd = -1;
    unpack_result result = unpack_all_records();
    close_open_folder();
    return result;
}

void read_entry_record_path(const char* folder_path, char* out) {
    static wchar_t name[record_name_capacity];
    if (!read_record_name(name)) fatal_message("Error, attached data holds no main library.");
    if (!record_name_to_relative_path(name, relative_path, linux_path_capacity)) {
        fatal_message("Error, couldn't decode attached data.");
    }
    int n = std::snprintf(out, linux_path_capacity, "%s/%s", folder_path, relative_path);
    if (n < 0 || static_cast<std::size_t>(n) >= linux_path_capacity) {
        fatal_message("Error, couldn't decode attached data.");
    }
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
