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
// The tree's root: the identity it must have, and its path on its volume as the file system
// names it.
file_identity root_identity;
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
// What the pass left: an entry that a later attempt may remove (held open, refused for now),
// or one that no attempt will (see removal_result).
bool left_in_use = false;
bool left_kept = false;

// The errors after which an entry may still go later: another process holds it open, or a
// scanner or indexer refuses access for a moment.
bool may_go_later(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
}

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
    return open_as_itself(removal_path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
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

// True when the file system names what entry refers to exactly as the walk reached
// it: the root's path on its volume followed by the same components. Anything else
// means the name led out of its place (a link that was followed), and the entry is
// left alone. Wine opens a symbolic link's target even when asked for the link itself,
// reports a link to a file as a plain file, and deletes the target when told to delete
// such a handle or name: this check keeps a link's target out of the removal.
// Directories are also checked to be on the root's volume, and the root to be the
// expected folder. Files are not: the query costs as much as the rest of a file's
// deletion under Wine, and a link whose target has the same path on another volume as
// the link itself has in the tree is the only case it would add.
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
    if (!directory) return true;
    file_identity identity;
    if (!identity_of(entry, &identity) || identity.volume != root_identity.volume) return false;
    return relative_length != 0 || same_file(identity, root_identity);
}

// A read-only file with more than one link: the attribute belongs to a file that also has
// a name outside the tree (an application may link a user's file into its folder), so it is
// never changed. The link alone is deleted where the system can ignore the attribute for
// it (FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE, Windows 10 1809 and later);
// elsewhere it stays (Wine 8 refuses that class with ERROR_INVALID_PARAMETER, measured).
bool is_shared_read_only_file(HANDLE entry, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_READONLY) || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    BY_HANDLE_FILE_INFORMATION information{};
    // A file whose links can't be counted is treated as shared: its attribute stays.
    return !GetFileInformationByHandle(entry, &information) || information.nNumberOfLinks > 1;
}

// The class's value (21); MinGW declares it only for newer targets than the launcher's.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

void delete_shared_read_only_link(HANDLE entry) {
    FILE_DISPOSITION_INFO_EX disposition{};
    disposition.Flags =
        FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    if (!SetFileInformationByHandle(entry, file_disposition_info_ex, &disposition,
                                    sizeof disposition)) {
        left_kept = true;  // no attempt will do better
    }
    CloseHandle(entry);
}

// Marks the entry for deletion and closes it; the system removes it then (a directory
// only when it is empty by then). A read-only entry is made writable first, through
// the same handle, unless it is a file with other links. The attribute change's result is
// ignored: a failure shows in the deletion's. A deletion refused for now is noted to be
// tried again; a directory that is not empty is not (what it holds was noted already).
void delete_entry(HANDLE entry, DWORD attributes) {
    if (is_shared_read_only_file(entry, attributes)) {
        delete_shared_read_only_link(entry);
        return;
    }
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
    if (!SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) &&
        may_go_later(last_error())) {
        left_in_use = true;
    }
    CloseHandle(entry);
}

// The entry at removal_path, deleted when it is in its own place (see is_own_place);
// left alone when it can't be opened (held open elsewhere: tried again; already gone; a
// name the system can't reach) or isn't (a link: kept). A link that can't be opened is
// kept whatever the error: Wine opens a link to a folder as the folder, and a folder that
// is some process's current directory refuses delete access (a sharing violation), but the
// link would never be deleted through it anyway.
void delete_checked_entry(DWORD attributes, std::size_t root_length) {
    HANDLE entry = open_entry();
    if (entry == INVALID_HANDLE_VALUE) {
        DWORD error = last_error();
        if (may_go_later(error) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            left_in_use = true;
        } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            left_kept = true;
        }
        return;
    }
    if (is_own_place(entry, root_length, attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        delete_entry(entry, attributes);
    } else {
        left_kept = true;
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
removal_result remove_tree_locked(const wchar_t* directory, const file_identity& expected) {
    if (!set_long_path(directory)) return removal_result::kept;
    const std::size_t root_length = std::wcslen(removal_path);
    // A link or a file at the root's path, as the path shows it (Wine's handle shows a
    // link's target's attributes): not a folder the launcher made.
    DWORD path_attributes = GetFileAttributesW(removal_path);
    if (path_attributes == INVALID_FILE_ATTRIBUTES && path_is_missing())
        return removal_result::gone;
    if (path_attributes != INVALID_FILE_ATTRIBUTES &&
        ((path_attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
         !(path_attributes & FILE_ATTRIBUTE_DIRECTORY))) {
        return removal_result::kept;  // and a file is not a tree
    }
    HANDLE root = open_entry();
    if (root == INVALID_HANDLE_VALUE) {
        const DWORD error = last_error();  // before the existence check sets its own
        if (path_is_missing()) return removal_result::gone;
        return may_go_later(error) ? removal_result::in_use : removal_result::kept;
    }
    // The root is the expected folder, by the identity of the handle it was opened by, and
    // no link: a folder swapped for a link to another one is not ours to touch.
    FILE_BASIC_INFO basic{};
    bool placed = GetFileInformationByHandleEx(root, FileBasicInfo, &basic, sizeof basic) &&
                  (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  identity_of(root, &root_identity) && same_file(root_identity, expected) &&
                  query_name(root, &root_name_length);
    if (placed) std::wmemcpy(root_name, entry_name.info.FileName, root_name_length);
    CloseHandle(root);  // a handle that may delete would keep the listing from opening
    if (!placed) return removal_result::kept;
    const DWORD root_attributes = basic.FileAttributes;
    left_in_use = false;
    left_kept = false;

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
    if (path_is_missing()) return removal_result::gone;
    // Nothing noted as kept, yet something stays (a deletion still pending on Windows, a
    // directory a moment too early): worth another attempt.
    return left_in_use || !left_kept ? removal_result::in_use : removal_result::kept;
}

}  // namespace

bool is_canonical_full_path(const wchar_t* path) {
    if (starts_with(path, L"\\\\?\\UNC\\")) return has_plain_components(path + 8, 3);
    if (starts_with(path, L"\\\\?\\"))
        return is_drive(path + 4) && has_plain_components(path + 7, 1);
    if (starts_with(path, L"\\\\")) return has_plain_components(path + 2, 3);
    return is_drive(path) && has_plain_components(path + 3, 1);
}

removal_result remove_directory_tree(const wchar_t* directory, const file_identity& expected) {
    if (!is_canonical_full_path(directory)) return removal_result::kept;
    AcquireSRWLockExclusive(&removal_lock);
    removal_result result = remove_tree_locked(directory, expected);
    ReleaseSRWLockExclusive(&removal_lock);
    return result;
}

namespace {

// The place check's buffers and the rename's request, one call at a time.
SRWLOCK place_lock = SRWLOCK_INIT;
union {
    FILE_NAME_INFO info;
    unsigned char bytes[sizeof(FILE_NAME_INFO) + removal_path_capacity * sizeof(wchar_t)];
} directory_name, handle_name;
union {
    FILE_ID_BOTH_DIR_INFO info;
    unsigned char bytes[sizeof(FILE_ID_BOTH_DIR_INFO) + MAX_PATH * sizeof(wchar_t)];
} listed_entry;
union {
    FILE_RENAME_INFO info;
    unsigned char bytes[sizeof(FILE_RENAME_INFO) + removal_path_capacity * sizeof(wchar_t)];
} rename_request;

// ntdll's directory query, which takes a name to look for: the Win32 listing takes a path
// (read again from the top) or lists the whole directory. Its layout is the system's; MinGW's
// headers declare the class's record (FILE_ID_BOTH_DIR_INFO) but not the call.
using nt_query_directory_file_fn = LONG(NTAPI*)(HANDLE, HANDLE, void*, void*, void*, void*, ULONG,
                                                int, BOOLEAN, void*, BOOLEAN);
constexpr int file_id_both_directory_information = 37;
struct counted_name {
    USHORT length;
    USHORT maximum_length;
    const wchar_t* buffer;
};

// The directory's own entry named name (a single component): no link, and of identity.
bool listed_as(HANDLE directory, const wchar_t* name, const file_identity& identity) {
    static const auto query = reinterpret_cast<nt_query_directory_file_fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryDirectoryFile")));
    const std::size_t length = std::wcslen(name);
    if (query == nullptr || length == 0 || length >= MAX_PATH) return false;
    counted_name mask{static_cast<USHORT>(length * sizeof(wchar_t)),
                      static_cast<USHORT>(length * sizeof(wchar_t)), name};
    ULONG_PTR status_block[2] = {0, 0};
    LONG status = query(directory, nullptr /* no event */, nullptr, nullptr, status_block,
                        &listed_entry, sizeof listed_entry, file_id_both_directory_information,
                        TRUE /* one entry */, &mask, TRUE /* from the start */);
    if (status != 0) return false;  // not there (Wine lists no link to a folder by its name)
    const FILE_ID_BOTH_DIR_INFO& entry = listed_entry.info;
    // The name matches without regard to case; the names are exact.
    return entry.FileNameLength == length * sizeof(wchar_t) &&
           std::wmemcmp(entry.FileName, name, length) == 0 &&
           !(entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           static_cast<ULONGLONG>(entry.FileId.QuadPart) == identity.index;
}

bool is_named(HANDLE handle, decltype(directory_name)& out) {
    return GetFileInformationByHandleEx(handle, FileNameInfo, &out, sizeof out - sizeof(wchar_t));
}

bool place_checked_locked(HANDLE handle, const wchar_t* directory_path,
                          const file_identity& directory, const wchar_t* relative) {
    FILE_BASIC_INFO basic{};
    file_identity identity, opened;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !identity_of(handle, &identity) ||
        identity.volume != directory.volume || !is_named(handle, handle_name)) {
        return false;
    }
    HANDLE listing = open_as_itself(directory_path, FILE_LIST_DIRECTORY | SYNCHRONIZE);
    if (listing == INVALID_HANDLE_VALUE) return false;
    bool placed = identity_of(listing, &opened) && same_file(opened, directory) &&
                  is_named(listing, directory_name);
    if (placed) {
        std::size_t directory_units = directory_name.info.FileNameLength / sizeof(wchar_t);
        // A volume's root is named "\": its entries are "\name".
        if (directory_units > 0 && directory_name.info.FileName[directory_units - 1] == L'\\') {
            --directory_units;
        }
        const std::size_t relative_units = std::wcslen(relative);
        const wchar_t* name = handle_name.info.FileName;
        placed = handle_name.info.FileNameLength / sizeof(wchar_t) ==
                     directory_units + 1 + relative_units &&
                 std::wmemcmp(name, directory_name.info.FileName, directory_units) == 0 &&
                 name[directory_units] == L'\\' &&
                 std::wmemcmp(name + directory_units + 1, relative, relative_units) == 0;
    }
    // A name below a subfolder has no entry in this directory to compare: its own name,
    // checked above, is what tells where a file is under Wine anyway.
    if (placed && std::wcschr(relative, L'\\') == nullptr) {
        placed = listed_as(listing, relative, identity);
    }
    CloseHandle(listing);
    return placed;
}

}  // namespace

bool handle_is_at_place(HANDLE handle, const wchar_t* directory_path,
                        const file_identity& directory, const wchar_t* relative) {
    AcquireSRWLockExclusive(&place_lock);
    bool placed = place_checked_locked(handle, directory_path, directory, relative);
    ReleaseSRWLockExclusive(&place_lock);
    return placed;
}

bool rename_by_handle(HANDLE handle, const wchar_t* new_path) {
    // The system's own form of a full path: "\??\X:\..." or "\??\UNC\server\...".
    const wchar_t* prefix = L"\\??\\";
    const wchar_t* rest = new_path;
    if (starts_with(new_path, L"\\\\?\\")) {
        rest = new_path + 4;
    } else if (starts_with(new_path, L"\\\\")) {
        prefix = L"\\??\\UNC\\";
        rest = new_path + 2;
    }
    const std::size_t prefix_length = std::wcslen(prefix), rest_length = std::wcslen(rest);
    if (!is_canonical_full_path(new_path) ||
        prefix_length + rest_length + 1 > removal_path_capacity)
        return false;
    AcquireSRWLockExclusive(&place_lock);
    rename_request.info.ReplaceIfExists = FALSE;
    rename_request.info.RootDirectory = nullptr;
    rename_request.info.FileNameLength =
        static_cast<DWORD>((prefix_length + rest_length) * sizeof(wchar_t));
    std::wmemcpy(rename_request.info.FileName, prefix, prefix_length);
    std::wmemcpy(rename_request.info.FileName + prefix_length, rest, rest_length + 1);
    bool renamed =
        SetFileInformationByHandle(handle, FileRenameInfo, &rename_request, sizeof rename_request);
    ReleaseSRWLockExclusive(&place_lock);
    return renamed;
}
