#include "linux/cache_index.h"

#include "linux/oldest_c_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "linux/record_files.h"
#include "linux/run_folder.h"
#include "payload/attached_data_format.h"
#include "payload/cache_index_format.h"
#include "payload/cache_index_writer.h"
#include "payload/attached_data_reader.h"

namespace {

constexpr std::size_t name_units_capacity = 4096;
constexpr std::size_t no_units = static_cast<std::size_t>(-1);

// The index being written, a chunk at a time, and the walk's name (UTF-16, '\' separators).
int index_file = -1;
char16_t walk_name[name_units_capacity];
std::uint64_t files_put = 0;
// Record 0's name as the walk writes names ('\\' between parts), listed first: the walk skips it
// and the folders that hold it.
char16_t main_units[name_units_capacity];
std::size_t main_length = 0;
// The index being checked: the entry's name as a record name, and as a relative path.
wchar_t check_name[name_units_capacity];
char check_path[linux_path_capacity];

// UTF-8 text into UTF-16 units at out (capacity units); the number of units, or no_units when
// it does not fit or (unless escape_bytes) is no UTF-8. With escape_bytes, a byte that is no
// part of a character becomes the unit 0xDC00 + byte.
std::size_t utf8_to_units(const char* text, char16_t* out, std::size_t capacity,
                          bool escape_bytes) {
    std::size_t n = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0) {
        std::uint32_t code = 0;
        std::size_t length = 0;
        if (s[0] < 0x80) {
            code = s[0], length = 1;
        } else if (s[0] >= 0xC2 && s[0] <= 0xDF && (s[1] & 0xC0) == 0x80) {
            code = (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu), length = 2;
        } else if (s[0] >= 0xE0 && s[0] <= 0xEF && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
            code = (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu), length = 3;
            if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) length = 0;
        } else if (s[0] >= 0xF0 && s[0] <= 0xF4 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80 &&
                   (s[3] & 0xC0) == 0x80) {
            code =
                (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
            length = 4;
            if (code < 0x10000 || code > 0x10FFFF) length = 0;
        }
        if (length == 0) {
            if (!escape_bytes) return no_units;
            code = 0xDC00u + s[0];
            length = 1;
        }
        const std::size_t units = code >= 0x10000 ? 2 : 1;
        if (n + units > capacity) return no_units;
        if (units == 2) {
            out[n++] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(code);
        }
        s += length;
    }
    return n;
}

// This executable's path as maker units into out (capacity units); no_units when unread.
std::size_t own_maker(char16_t* out, std::size_t capacity) {
    char path[linux_path_capacity];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return no_units;
    path[n] = '\0';
    return utf8_to_units(path, out, capacity, true);
}

// The index's bytes to its file (begin_cache_index).
bool write_index_bytes(const unsigned char* bytes, std::size_t count) {
    return write(index_file, bytes, count) == static_cast<ssize_t>(count);
}

void put_entry(std::uint16_t kind, const char16_t* name, std::size_t units, std::uint64_t size) {
    put_cache_index_entry(kind, name, units, size);
}

// The folder name in parent, opened as itself (never through a link) and still the one listed
// (listed: its status from the listing): its descriptor, or -1.
int open_listed_folder(int parent, const char* name, const struct stat& listed) {
    int inner = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    if (inner >= 0 && (file_status(inner, &opened) != 0 || opened.st_ino != listed.st_ino ||
                       opened.st_dev != listed.st_dev)) {
        close(inner);
        inner = -1;
    }
    return inner;
}

// Lists the folder open as folder (its descriptor is taken and closed) into the index;
// walk_name holds its name (length units; 0 for the cached folder itself). A directory goes
// before what it holds.
bool walk_into_index(int folder, std::size_t length, dev_t device) {
    DIR* listing = fdopendir(folder);
    if (listing == nullptr) {
        close(folder);
        return false;
    }
    bool ok = true;
    while (ok && cache_index_intact()) {
        errno = 0;
        dirent* entry = readdir(listing);
        if (entry == nullptr) {
            ok = errno == 0;  // the end of the listing, or a listing cut off
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // The index never lists itself: it is open and still growing.
        if (length == 0 && std::strcmp(name, cache_index_name) == 0) continue;
        std::size_t at = length;
        if (at > 0) walk_name[at++] = u'\\';
        const std::size_t units =
            std::strchr(name, '\\') != nullptr
                ? no_units
                : utf8_to_units(name, walk_name + at, name_units_capacity - at, false);
        struct stat status {};
        if (units == no_units ||
            file_status_at(dirfd(listing), name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            status.st_dev != device) {
            ok = false;
            break;
        }
        const std::size_t length_here = at + units;
        const bool holds_main = length_here < main_length && main_units[length_here] == u'\\' &&
                                std::memcmp(walk_name, main_units, 2 * length_here) == 0;
        const bool is_main =
            length_here == main_length && std::memcmp(walk_name, main_units, 2 * length_here) == 0;
        if (S_ISDIR(status.st_mode)) {
            if (!holds_main) put_entry(cache_entry_directory, walk_name, length_here, 0);
            const int inner = open_listed_folder(dirfd(listing), name, status);
            ok = inner >= 0 && walk_into_index(inner, at + units, device);
        } else if (S_ISREG(status.st_mode)) {
            if (is_main) continue;  // listed first
            put_entry(cache_entry_file, walk_name, length_here,
                      static_cast<std::uint64_t>(status.st_size));
            ++files_put;
        } else {
            ok = false;  // a link, or anything else: not this run's
        }
    }
    closedir(listing);
    return ok && cache_index_intact();
}

// One entry of the index against the folder: there, of its kind, no link, a file of its size.
bool entry_matches(int folder, const unsigned char* name, std::size_t units, std::uint16_t kind,
                   std::uint64_t size) {
    if (units == 0 || units >= name_units_capacity) return false;
    for (std::size_t i = 0; i < units; ++i) check_name[i] = cache_index_u16(name + 2 * i);
    check_name[units] = L'\0';
    if (!record_name_to_relative_path(check_name, check_path, sizeof check_path)) return false;
    struct stat status {};
    if (file_status_at(folder, check_path, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (kind == cache_entry_directory) return S_ISDIR(status.st_mode);
    return kind == cache_entry_file && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_size) == size;
}

// The index of the folder, read whole into a buffer the caller frees; its size in *size.
unsigned char* read_index(int folder, std::size_t* size) {
    int index = openat(folder, cache_index_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (index < 0) return nullptr;
    struct stat status {};
    unsigned char* buffer = nullptr;
    if (file_status(index, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<std::uint64_t>(status.st_size) <= linux_cache_index_size_limit) {
        *size = static_cast<std::size_t>(status.st_size);
        buffer = static_cast<unsigned char*>(std::malloc(*size));
        std::size_t done = 0;
        while (buffer != nullptr && done < *size) {
            ssize_t n = read(index, buffer + done, *size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::free(buffer);
                buffer = nullptr;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    close(index);
    return buffer;
}

}  // namespace

bool write_linux_cache_index(int folder, const char* main_relative) {
    struct stat status {};
    struct stat main_status {};
    main_length = utf8_to_units(main_relative, main_units, name_units_capacity, false);
    if (main_length == no_units || main_length == 0 || file_status(folder, &status) != 0 ||
        file_status_at(folder, main_relative, &main_status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(main_status.st_mode)) {
        return false;
    }
    for (std::size_t i = 0; i < main_length; ++i)
        if (main_units[i] == u'/') main_units[i] = u'\\';
    int own_folder = dup(folder);  // the walk takes and closes its descriptor
    if (own_folder < 0) return false;
    // O_EXCL: a record of the application can't take the index's place.
    index_file = openat(folder, cache_index_name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (index_file < 0) {
        close(own_folder);
        return false;
    }
    begin_cache_index(write_index_bytes);
    files_put = 0;
    put_cache_index_bytes(cache_index_magic, sizeof cache_index_magic);
    const std::size_t maker_units = own_maker(walk_name, name_units_capacity);
    if (maker_units == no_units) fail_cache_index();
    if (cache_index_intact()) put_entry(cache_entry_maker, walk_name, maker_units, 0);
    // Record 0 first, after the folders that hold it.
    for (std::size_t i = 0; i < main_length; ++i)
        if (main_units[i] == u'\\') put_entry(cache_entry_directory, main_units, i, 0);
    put_entry(cache_entry_file, main_units, main_length,
              static_cast<std::uint64_t>(main_status.st_size));
    files_put = 1;
    bool ok = walk_into_index(own_folder, 0, status.st_dev);
    unsigned char id[cache_content_id_bytes];
    read_content_id(id);
    char16_t content[cache_content_id_units];
    for (std::size_t i = 0; i < cache_content_id_units; ++i)
        content[i] = static_cast<char16_t>(id[2 * i] | id[2 * i + 1] << 8);
    put_entry(cache_entry_content, content, cache_content_id_units, files_put);
    ok = finish_cache_index() && ok && fsync(index_file) == 0;
    if (close(index_file) != 0) ok = false;
    index_file = -1;
    return ok;
}

bool linux_cache_index_matches(int folder, char* main_relative) {
    std::size_t size = 0;
    unsigned char* buffer = read_index(folder, &size);
    if (buffer == nullptr) return false;
    unsigned char id[cache_content_id_bytes];
    read_content_id(id);
    bool matches = false;
    bool main_listed = false;
    std::uint64_t files = 0;
    if (size >= sizeof cache_index_magic &&
        std::memcmp(buffer, cache_index_magic, sizeof cache_index_magic) == 0) {
        for (std::size_t at = sizeof cache_index_magic; at < size;) {
            if (size - at < cache_entry_header_bytes) break;
            const std::uint16_t kind = cache_index_u16(buffer + at);
            const std::size_t units = cache_index_u16(buffer + at + 2);
            const std::uint64_t entry_size = cache_index_u64(buffer + at + 4);
            const bool first = at == sizeof cache_index_magic;
            at += cache_entry_header_bytes;
            if (size - at < 2 * units) break;
            if (first != (kind == cache_entry_maker)) break;
            if (kind == cache_entry_content) {
                matches = at + 2 * units == size && units == cache_content_id_units &&
                          std::memcmp(buffer + at, id, sizeof id) == 0 && entry_size == files &&
                          main_listed;
                break;
            }
            if (!first) {
                if (!entry_matches(folder, buffer + at, units, kind, entry_size)) break;
                if (kind == cache_entry_file && ++files == 1) {
                    std::memcpy(main_relative, check_path, std::strlen(check_path) + 1);
                    main_listed = true;
                }
            }
            at += 2 * units;
        }
    }
    std::free(buffer);
    return matches;
}

bool linux_cache_folder_made_here(int folder) {
    std::size_t size = 0;
    unsigned char* buffer = read_index(folder, &size);
    if (buffer == nullptr) return false;
    bool same = false;
    const bool whole_head = size >= sizeof cache_index_magic + cache_entry_header_bytes;
    const std::size_t units =
        whole_head ? cache_index_u16(buffer + sizeof cache_index_magic + 2) : 0;
    if (whole_head && std::memcmp(buffer, cache_index_magic, sizeof cache_index_magic) == 0 &&
        cache_index_u16(buffer + sizeof cache_index_magic) == cache_entry_maker && units > 0 &&
        size - sizeof cache_index_magic - cache_entry_header_bytes >= 2 * units) {
        const std::size_t own_units = own_maker(walk_name, name_units_capacity);
        same = own_units == units;
        const unsigned char* name = buffer + sizeof cache_index_magic + cache_entry_header_bytes;
        for (std::size_t i = 0; same && i < units; ++i)
            same = cache_index_u16(name + 2 * i) == walk_name[i];
    }
    std::free(buffer);
    return same;
}
