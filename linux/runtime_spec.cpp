/*
 * Turns a folder spec carried by the executable into an open folder descriptor and a full path.
 * open_unpack_dir drives it: the spec is read, kept as text for reports, expanded by
 * expand_linux_folder_spec, opened part by part by open_or_make_folder, and its file system
 * checked for execution. Expansion runs in three stages: take_spec converts the UTF-16 units to
 * UTF-8, append_token replaces tokens from the environment or the executable's path, and
 * make_canonical tidies the result. The stages share the static spec buffers, which every
 * take_spec call overwrites, so the text must be copied out before the next spec is taken.
 */
#include "linux/runtime_spec.h"

#include "linux/oldest_c_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/reports.h"
#include "linux/path_capacity.h"
#include "payload/attached_data_reader.h"
#include "payload/linux_folder_spec.h"

namespace {

// The spec as UTF-8, and the token being read: fixed, main thread.
char spec_text[4 * folder_spec_field_units + 1];
char16_t spec_units[folder_spec_field_units + 1];
char expanded[linux_path_capacity];

// Appends text to out (used bytes of capacity); false when it does not fit with a terminator.
bool append(char* out, std::size_t* used, std::size_t capacity, const char* text,
            std::size_t length) {
    // The extra 1 keeps room for the terminator: with capacity 8 and 5 bytes used, 2 more fit and
    // 3 do not. A refusal leaves out and used unchanged.
    if (*used + length + 1 > capacity) return false;
    std::memcpy(out + *used, text, length);
    *used += length;
    out[*used] = '\0';
    return true;
}

// A variable's value when it is a full path, else nullptr.
const char* full_path_variable(const char* name) {
    const char* value = std::getenv(name);
    // An empty or relative value counts as unset, so TMPDIR=tmp leads to the same fallback as no
    // TMPDIR.
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

// This executable's path (/proc/self/exe) into path (linux_path_capacity); false when unread.
bool read_own_path(char* path) {
    // readlink writes no terminator, so one byte is held back for the one added below.
    ssize_t n = readlink("/proc/self/exe", path, linux_path_capacity - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return true;
}

// Appends the value of the token name (length bytes, ASCII upper or lower case); false when
// it has none or it does not fit.
bool append_token(const char* name, std::size_t length, char* out, std::size_t* used,
                  std::size_t capacity) {
    // The name points into the spec and ends at its '}', not at a terminator, so the length is
    // compared first. Only the name is folded to upper case: known must already be upper case.
    auto is = [&](const char* known) {
        if (std::strlen(known) != length) return false;
        for (std::size_t i = 0; i < length; ++i) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != known[i]) return false;
        }
        return true;
    };
    const char* value = nullptr;
    // Both buffers stand outside the branches because value may point into them until append
    // copies it at the end.
    char own[linux_path_capacity];
    char joined[linux_path_capacity];
    if (is("TEMP")) {
        value = full_path_variable("TMPDIR");
        if (value == nullptr) value = "/tmp";
    } else if (is("HOME")) {
        value = full_path_variable("HOME");
    } else if (is("CACHE_DIR")) {
        value = full_path_variable("XDG_CACHE_HOME");
        const char* home = full_path_variable("HOME");
        // snprintf returns the length it wanted to write, so a result that would be cut short
        // leaves value null and the token fails instead of naming another folder.
        if (value == nullptr && home != nullptr &&
            std::snprintf(joined, sizeof joined, "%s/.cache", home) <
                static_cast<int>(sizeof joined)) {
            value = joined;
        }
    } else if (is("RUNTIME_DIR")) {
        value = full_path_variable("XDG_RUNTIME_DIR");
    } else if (is("PROGRAM_DIR") || is("PROGRAM_BASE")) {
        // For /opt/app/tool, PROGRAM_BASE gives "tool" and PROGRAM_DIR gives "/opt/app".
        if (!read_own_path(own)) return false;
        char* slash = std::strrchr(own, '/');
        if (slash == nullptr) return false;
        if (is("PROGRAM_BASE")) {
            value = slash + 1;
        } else {
            *slash = '\0';  // the root's files give "", and the '/' after the token follows
            value = own;
        }
    }
    return value != nullptr && append(out, used, capacity, value, std::strlen(value));
}

// UTF-16 units (terminated, at most folder_spec_field_units) into spec_units and spec_text;
// false for an unpaired surrogate or a spec past its field.
bool take_spec(const wchar_t* spec) {
    std::size_t units = 0;
    for (; spec[units] != L'\0'; ++units) {
        // Reached only by a unit beyond the field, so a spec of exactly folder_spec_field_units
        // units still passes and leaves room for the terminator.
        if (units == folder_spec_field_units) return false;
        spec_units[units] = static_cast<char16_t>(spec[units] & 0xFFFF);
    }
    spec_units[units] = u'\0';
    std::size_t length = 0;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t code = spec_units[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units && spec_units[i + 1] >= 0xDC00 &&
            spec_units[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair and steps past its second half: D83D DE00 gives 10000 + F400
            // + 200 = 1F600 (hexadecimal), written below as the bytes F0 9F 98 80.
            code = 0x10000 + ((code - 0xD800) << 10) + (spec_units[++i] - 0xDC00u);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            return false;
        }
        unsigned char bytes[4];
        std::size_t n = 0;
        if (code < 0x80) {
            bytes[n++] = static_cast<unsigned char>(code);
        } else if (code < 0x800) {
            bytes[n++] = static_cast<unsigned char>(0xC0 | (code >> 6));
            bytes[n++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes[n++] = static_cast<unsigned char>(0xE0 | (code >> 12));
            bytes[n++] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            bytes[n++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else {
            bytes[n++] = static_cast<unsigned char>(0xF0 | (code >> 18));
            bytes[n++] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            bytes[n++] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            bytes[n++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        }
        std::memcpy(spec_text + length, bytes, n);  // 4 bytes per unit at most: it fits
        length += n;
    }
    spec_text[length] = '\0';
    return true;
}

// In place: repeated '/' made one, final ones dropped (the root stays "/"); false unless the
// result is a full path without a "." or ".." part.
bool make_canonical(char* path) {
    if (path[0] != '/') return false;
    std::size_t to = 0;
    // Compacts in place, since to never passes from: "/a//b/" becomes "/a/b/" here, and the loop
    // after it drops the last '/'.
    for (std::size_t from = 0; path[from] != '\0'; ++from) {
        if (path[from] == '/' && to > 0 && path[to - 1] == '/') continue;
        path[to++] = path[from];
    }
    while (to > 1 && path[to - 1] == '/') --to;
    path[to] = '\0';
    for (std::size_t i = 0; i < to; ++i) {
        // With repeated '/' already gone, each part starts right after one '/'. Only whole "." and
        // ".." parts are refused, so "/.cache" and "/..." pass. Each further character is read
        // only after the one before it proved not to be the terminator.
        if (path[i] != '/' || path[i + 1] != '.') continue;
        char after = path[i + 2];
        if (after == '/' || after == '\0' ||
            (after == '.' && (path[i + 3] == '/' || path[i + 3] == '\0'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool expand_linux_folder_spec(const wchar_t* spec, char* out, std::size_t capacity) {
    out[0] = '\0';
    if (!take_spec(spec)) return false;
    std::size_t units = 0;
    while (spec_units[units] != u'\0') ++units;
    // The rules see the spec before expansion; what the variables bring in is checked only by
    // make_canonical at the end.
    if (linux_folder_spec_refusal(spec_units, units) != nullptr) return false;
    std::size_t used = 0;
    // Going byte by byte can't mistake part of a longer character for a brace, as every byte of a
    // multi-byte UTF-8 character is 0x80 or above.
    for (const char* c = spec_text; *c != '\0';) {
        if (*c == '{') {
            // The rules above pair every brace around a known token.
            const char* end = std::strchr(c, '}');
            if (end == nullptr) return false;
            if (!append_token(c + 1, static_cast<std::size_t>(end - c - 1), out, &used, capacity))
                return false;
            c = end + 1;
        } else {
            if (!append(out, &used, capacity, c, 1)) return false;
            ++c;
        }
    }
    // Also refuses an empty result, such as {PROGRAM_DIR} alone for an executable directly in the
    // root.
    return make_canonical(out);
}

void linux_spec_text(const wchar_t* spec, char* out, std::size_t capacity) {
    if (capacity == 0) return;
    if (!take_spec(spec)) {
        std::snprintf(out, capacity, "?");
        return;
    }
    std::snprintf(out, capacity, "%s", spec_text);
}

int open_or_make_folder(const char* path, bool last_no_link, char* in_the_way,
                        std::size_t capacity) {
    in_the_way[0] = '\0';
    // The walk holds one descriptor at a time, each part being opened relative to the folder
    // before it. For the path "/" the loop never runs and this descriptor is the result.
    int current = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) return -1;
    char part[linux_path_capacity];
    const std::size_t length = std::strlen(path);
    std::size_t start = 1;
    while (start < length) {
        std::size_t end = start;
        while (end < length && path[end] != '/') ++end;
        if (end - start + 1 > sizeof part) {
            close(current);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(part, path + start, end - start);
        part[end - start] = '\0';
        const bool last = end == length;
        const int flags =
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last && last_no_link ? O_NOFOLLOW : 0);
        int next = openat(current, part, flags);
        if (next < 0 && errno == ENOENT) {
            // Missing: made here (one made meanwhile by another start is as good), then opened.
            if (mkdirat(current, part, 0777) != 0 && errno != EEXIST) {
                int error_number = errno;
                close(current);
                errno = error_number;
                return -1;
            }
            // The same flags apply again, so a file or a forbidden link that took the name
            // meanwhile is still refused.
            next = openat(current, part, flags);
        }
        // Saved before close, which may change errno.
        int error_number = errno;
        close(current);
        if (next < 0) {
            // A file, or a link where none may be: named for the report.
            if (error_number == ENOTDIR || error_number == ELOOP) {
                // Cuts the path after the failing part: for "/a/b/c" with b a file, end is 4 and
                // "/a/b" is named.
                std::snprintf(in_the_way, capacity, "%.*s", static_cast<int>(end), path);
            }
            errno = error_number;
            return -1;
        }
        current = next;
        start = end + 1;
    }
    return current;
}

bool open_unpack_dir(int* fd, char* path) {
    wchar_t spec[folder_spec_field_units + 1];
    if (!read_folder_spec(folder_spec::unpack_dir, spec, folder_spec_field_units + 1)) return false;
    char shown[sizeof spec_text];
    linux_spec_text(spec, shown, sizeof shown);
    static char report[2 * linux_path_capacity];
    if (!expand_linux_folder_spec(spec, expanded, sizeof expanded)) {
        std::snprintf(report, sizeof report,
                      "Error, couldn't runtime expand spec '%s' (--unpack-dir).", shown);
        fatal_message(report);
    }
    char in_the_way[linux_path_capacity];
    int folder = open_or_make_folder(expanded, false, in_the_way, sizeof in_the_way);
    if (folder < 0) {
        if (in_the_way[0] != '\0') {
            std::snprintf(report, sizeof report,
                          "Error, couldn't make the run's folder: '%s' is a file, not a folder.",
                          in_the_way);
            fatal_message(report);
        }
        // errno is still the one open_or_make_folder set before returning.
        fatal_path("Error, couldn't make the folder that --unpack-dir names", expanded, errno);
    }
    struct statvfs status {};
    // Asked of the open descriptor, so the answer concerns the very folder handed to the caller.
    if (fstatvfs(folder, &status) != 0) {
        fatal_path("Error, couldn't read the file system of the folder that --unpack-dir names",
                   expanded, errno);
    }
    if ((status.f_flag & ST_NOEXEC) != 0) {
        std::snprintf(report, sizeof report,
                      "Error, the folder '%s' that --unpack-dir '%s' names does not allow running "
                      "programs (it is mounted noexec): pack the executable with another "
                      "--unpack-dir.",
                      expanded, shown);
        fatal_message(report);
    }
    *fd = folder;
    std::memcpy(path, expanded, std::strlen(expanded) + 1);
    return true;
}
