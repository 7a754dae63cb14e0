#include "fs/tree_removal.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"

namespace {

// The longest path the system takes, terminator included; a tree's entries are
// reached by their "\\?\" names, which bypass the 260-unit limit and any rewriting.
constexpr std::size_t removal_path_capacity = 32768;
// Each level adds a backslash and at least one unit.
constexpr std::size_t removal_depth_limit = removal_path_capacity / 2;

// Everything below is guarded by removal_lock and used by one removal at a time:
// clean-ups on the main thread and on handler threads take turns.
SRWLOCK removal_lock = SRWLOCK_INIT;
wchar_t removal_path[removal_path_capacity];  // the entry being worked on, "\\?\" form
// The tree's root as the file system names it: its volume and its path on the volume.
DWORD root_volume = 0;
wchar_t root_name[removal_path_capacity];
std::size_t root_name_length = 0;
// An entry's path on its volume, as the file system reports it.
union {
    FILE_NAME_INFO info;
    unsigned char bytes[sizeof(FILE_NAME_INFO) + removal_path_capacity * sizeof(wchar_t)];
} entry_name;
// Per level of the walk: the directory's search handle, its attributes and the length
// of its path in removal_path.
HANDLE level_search[removal_depth_limit];
DWORD level_attributes[removal_depth_limit];
std::size_t level_length[removal_depth_limit];
WIN32_FIND_DATAW found;

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

bool is_drive(const wchar_t* text) {
    wchar_t letter = text[0];
    return ((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z')) &&
           text[1] == L':' && text[2] == L'\\';
}

// Backslash-separated components, at least minimum of them, each non-empty, neither
// "." nor "..", without '/', ':' (a stream name) or the wildcards '?' and '*'.
bool has_plain_components(const wchar_t* text, int minimum) {
    int count = 0;
    const wchar_t* component = text;
    for (const wchar_t* c = text;; ++c) {
        if (*c == L'\\' || *c == L'\0') {
            std::size_t length = static_cast<std::size_t>(c - component);
            if (length == 0) return false;
            if (component[0] == L'.' && (length == 1 || (length == 2 && component[1] == L'.'))) {
                return false;
            }
            ++count;
            if (*c == L'\0') return count >= minimum;
            component = c + 1;
        } else if (*c == L'/' || *c == L':' || *c == L'?' || *c == L'*') {
            return false;
        }
    }
}

// removal_path = directory in "\\?\" form. directory is canonical, so only the prefix
// changes: "X:\..." -> "\\?\X:\...", "\\server\..." -> "\\?\UNC\server\...".
bool set_long_path(const wchar_t* directory) {
    const wchar_t* prefix = L"";
    const wchar_t* rest = directory;
    if (!starts_with(directory, L"\\\\?\\")) {
        if (starts_with(directory, L"\\\\")) {
            prefix = L"\\\\?\\UNC\\";
            rest = directory + 2;
        } else {
            prefix = L"\\\\?\\";
        }
    }
    std::size_t prefix_length = std::wcslen(prefix);
    std::size_t rest_length = std::wcslen(rest);
    if (prefix_length + rest_length + 1 > removal_path_capacity) return false;
    std::wmemcpy(removal_path, prefix, prefix_length);
    std::wmemcpy(removal_path + prefix_length, rest, rest_length + 1);
    return true;
}

// removal_path[length..] = "\" name; false, with removal_path unchanged past length,
// when it doesn't fit (such an entry is left where it is, never cut short).
bool append_component(std::size_t length, const wchar_t* name) {
    std::size_t name_length = std::wcslen(name);
    if (length + 1 + name_length + 1 > removal_path_capacity) return false;
    removal_path[length] = L'\\';
    std::wmemcpy(removal_path + length + 1, name, name_length + 1);
    return true;
}

// Starts listing the directory whose path is removal_path[0..length); the first entry
// lands in found. INVALID_HANDLE_VALUE when it can't be listed.
HANDLE begin_search(std::size_t length) {
    if (length + 3 > removal_path_capacity) return INVALID_HANDLE_VALUE;
    removal_path[length] = L'\\';
    removal_path[length + 1] = L'*';
    removal_path[length + 2] = L'\0';
    HANDLE search = FindFirstFileExW(removal_path, FindExInfoBasic /* no short names */, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    removal_path[length] = L'\0';
    return search;
}

// The entry at removal_path itself, not what it may point to (a link is opened as the
// link where the platform can), for deletion and for setting its attributes.
HANDLE open_entry() {
    return CreateFileW(
        removal_path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr /* not inheritable */,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS /* directories too */ | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr /* no template */);
}

// The path on its volume of what handle refers to, in entry_name; false when the
// system can't say. (Not GetFinalPathNameByHandleW: under Wine it fails for paths over
// about 260 units.)
bool query_name(HANDLE handle, std::size_t* name_length) {
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, &entry_name, sizeof entry_name))
        return false;
    *name_length = entry_name.info.FileNameLength / sizeof(wchar_t);
    return *name_length < removal_path_capacity;
}

bool query_volume(HANDLE handle, DWORD* volume) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return false;
    *volume = information.dwVolumeSerialNumber;
    return true;
}

// True when the file system names what entry refers to exactly as the walk reached
// it: the root's path on its volume followed by the same components. Anything else
// means the name led out of its place (a link that was followed), and the entry is
// left alone. Wine opens a symbolic link's target even when asked for the link itself,
// reports a link to a file as a plain file, and deletes the target when told to delete
// such a handle or name: this check keeps a link's target out of the removal.
// Directories are also checked to be on the root's volume. Files are not: the query
// costs as much as the rest of a file's deletion under Wine, and a link whose target
// has the same path on another volume as the link itself has in the tree is the only
// case it would add.
bool is_own_place(HANDLE entry, std::size_t root_length, bool directory) {
    std::size_t length = 0;
    if (!query_name(entry, &length)) return false;
    const wchar_t* relative = removal_path + root_length;
    const std::size_t relative_length = std::wcslen(relative);
    if (length != root_name_length + relative_length ||
        std::wmemcmp(entry_name.info.FileName, root_name, root_name_length) != 0 ||
        std::wmemcmp(entry_name.info.FileName + root_name_length, relative, relative_length) != 0) {
        return false;
    }
    DWORD volume = 0;
    return !directory || (query_volume(entry, &volume) && volume == root_volume);
}

// Marks the entry for deletion and closes it; the system removes it then (a directory
// only when it is empty by then). A read-only entry is made writable first, through
// the same handle. Both results are ignored: what stays is found by the caller's
// existence check and tried again on the next attempt.
void delete_entry(HANDLE entry, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};  // zero times: left as they are
        basic.FileAttributes =
            attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(entry);
}

// The entry at removal_path, deleted when it is in its own place (see is_own_place);
// left alone when it can't be opened (held open elsewhere, or already gone) or isn't.
void delete_checked_entry(DWORD attributes, std::size_t root_length) {
    HANDLE entry = open_entry();
    if (entry == INVALID_HANDLE_VALUE) return;
    if (is_own_place(entry, root_length, attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        delete_entry(entry, attributes);
    } else {
        CloseHandle(entry);
    }
}

bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

bool path_is_missing() {
    if (GetFileAttributesW(removal_path) != INVALID_FILE_ATTRIBUTES) return false;
    std::uint32_t error = last_error();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Depth first, without recursion: a level is pushed when the walk enters a directory
// and popped, and the directory deleted, once its listing ends.
bool remove_tree_locked(const wchar_t* directory) {
    if (!set_long_path(directory)) return false;
    const std::size_t root_length = std::wcslen(removal_path);
    DWORD root_attributes = GetFileAttributesW(removal_path);
    if (root_attributes == INVALID_FILE_ATTRIBUTES) return path_is_missing();
    if (!(root_attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (root_attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;  // not a directory the launcher made: not ours to touch
    }
    HANDLE root = open_entry();
    if (root == INVALID_HANDLE_VALUE) return false;
    bool placed = query_volume(root, &root_volume) && query_name(root, &root_name_length);
    if (placed) std::wmemcpy(root_name, entry_name.info.FileName, root_name_length);
    CloseHandle(root);  // a handle that may delete would keep the listing from opening
    if (!placed) return false;

    std::size_t depth = 0;
    level_attributes[0] = root_attributes;
    level_length[0] = root_length;
    level_search[0] = begin_search(root_length);
    bool have_entry = level_search[0] != INVALID_HANDLE_VALUE;
    for (;;) {
        if (!have_entry && level_search[depth] != INVALID_HANDLE_VALUE) {
            have_entry = FindNextFileW(level_search[depth], &found);
        }
        if (!have_entry) {  // this level is done: delete its directory, back up one
            if (level_search[depth] != INVALID_HANDLE_VALUE) FindClose(level_search[depth]);
            removal_path[level_length[depth]] = L'\0';
            delete_checked_entry(level_attributes[depth], root_length);
            if (depth == 0) break;
            --depth;
            continue;
        }
        have_entry = false;
        if (is_dot_entry(found.cFileName)) continue;
        const std::size_t length = level_length[depth];
        removal_path[length] = L'\0';
        if (!append_component(length, found.cFileName)) continue;
        const DWORD attributes = found.dwFileAttributes;
        // A link or junction is deleted as an entry of its own and never entered. Inside
        // a directory that is entered, every entry is checked again before deletion, so
        // even a link that the listing failed to report can't lead the removal out.
        bool enter = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                     !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                     depth + 1 < removal_depth_limit;
        if (!enter) {
            delete_checked_entry(attributes, root_length);
            continue;
        }
        ++depth;
        level_attributes[depth] = attributes;
        level_length[depth] = std::wcslen(removal_path);
        level_search[depth] = begin_search(level_length[depth]);
        have_entry = level_search[depth] != INVALID_HANDLE_VALUE;
    }
    removal_path[root_length] = L'\0';
    return path_is_missing();
}

}  // namespace

bool is_canonical_full_path(const wchar_t* path) {
    if (starts_with(path, L"\\\\?\\UNC\\")) return has_plain_components(path + 8, 3);
    if (starts_with(path, L"\\\\?\\"))
        return is_drive(path + 4) && has_plain_components(path + 7, 1);
    if (starts_with(path, L"\\\\")) return has_plain_components(path + 2, 3);
    return is_drive(path) && has_plain_components(path + 3, 1);
}

bool remove_directory_tree(const wchar_t* directory) {
    if (!is_canonical_full_path(directory)) return false;
    AcquireSRWLockExclusive(&removal_lock);
    bool gone = remove_tree_locked(directory);
    ReleaseSRWLockExclusive(&removal_lock);
    return gone;
}

std::size_t path_on_volume_of(HANDLE handle, wchar_t* out) {
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) ||
        (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return 0;
    }
    DWORD n = GetFinalPathNameByHandleW(handle, out, path_capacity,
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    return n < path_capacity ? n : 0;
}

std::size_t path_on_volume(const wchar_t* path, wchar_t* out) {
    HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr /* not inheritable */, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    std::size_t n = path_on_volume_of(handle, out);
    CloseHandle(handle);
    return n;
}
