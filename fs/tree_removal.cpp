#include "fs/tree_removal.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"
#include "fs/deletion_pool.h"
#include "fs/directory_query.h"
#include "fs/entry_deletion.h"

namespace {

// Each level adds a backslash and at least one unit.
constexpr std::size_t removal_depth_limit = removal_path_capacity / 2;
// One batch of a folder's listing.
constexpr ULONG listing_bytes = 16 * 1024;

// A folder the walk is in: held by the handle it was checked on, listed and finally deleted
// through it, never reopened by its path.
struct removal_level {
    HANDLE folder;
    file_identity identity;
    std::size_t length;      // of its path in walk.path
    unsigned char* listing;  // the current batch of its entries (kept from walk to walk)
    ULONG next;              // the next entry's offset in listing, or no_entry
    bool first;              // no batch was asked for yet
    bool listed;             // the listing has ended
};
constexpr ULONG no_entry = 0xFFFFFFFF;

// The walk's state, guarded by removal_lock and used by one removal at a time: clean-ups on the
// main thread and on handler threads take turns. The walking thread alone writes it; the
// deletion pool's workers read only the pass (fs/deletion_pool.h), and their own copy of a
// directory's path.
SRWLOCK removal_lock = SRWLOCK_INIT;
struct removal_walk {
    wchar_t path[removal_path_capacity];  // the entry being worked on, "\\?\" form
    entry_name_buffer entry_name;         // the walking thread's
    removal_level levels[removal_depth_limit];
    removal_pass pass;
};
removal_walk walk;

// walk.path[length..] = "\" name; false, with walk.path unchanged past length,
// when it doesn't fit (such an entry is left where it is, never cut short).
bool append_component(std::size_t length, const wchar_t* name) {
    std::size_t name_length = std::wcslen(name);
    if (length + 1 + name_length + 1 > removal_path_capacity) return false;
    walk.path[length] = L'\\';
    std::wmemcpy(walk.path + length + 1, name, name_length + 1);
    return true;
}

// The next entry of the level's folder, listed through its handle; null at the end. A
// listing that fails ends the level: what it did not show stays, and the folder with it.
const FILE_ID_BOTH_DIR_INFO* next_listed(removal_level& level) {
    if (level.next == no_entry) {
        const auto query = query_directory();
        if (level.listed || query == nullptr) return nullptr;
        ULONG_PTR status_block[2] = {0, 0};
        LONG status = query(level.folder, nullptr /* no event */, nullptr, nullptr, status_block,
                            level.listing, listing_bytes, file_id_both_directory_information,
                            FALSE /* a batch */, nullptr /* every name */, level.first);
        level.first = false;
        if (status != 0) {
            level.listed = true;
            if (status != status_no_more_files) walk.pass.left_kept = true;
            return nullptr;
        }
        level.next = 0;
    }
    const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(level.listing + level.next);
    level.next = entry->NextEntryOffset == 0 ? no_entry : level.next + entry->NextEntryOffset;
    return entry;
}

bool path_is_missing() {
    if (GetFileAttributesW(walk.path) != INVALID_FILE_ATTRIBUTES) return false;
    std::uint32_t error = last_error();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The level's folder checked again once its entries are deleted: its path (in walk.path)
// still leads to it, by identity. Under Wine a deletion is carried out when the handle is
// closed, by the path the entry had when it was opened; Wine compares the file's identity with
// what that path names then (measured: a file deleted through a handle while its folder was
// swapped for a link to a folder holding a file of the same name stays, and so does the other
// file), which leaves only the moment between that comparison and the deletion. A folder seen
// swapped (or any folder above it) ends the walk: nothing more is deleted, and the rest stays
// for a later attempt.
bool still_in_place(const removal_level& level) {
    return folder_still_at(walk.path, level.identity);
}

// The walking thread, once a level's listing has ended and its entries are done: the level's
// folder is checked again and deleted through its handle (a directory only goes when empty),
// and the handle closed.
void finish_level(removal_level& level) {
    walk.path[level.length] = L'\0';
    finish_directory_entries();
    if (!walk.pass.walk_disturbed && !still_in_place(level)) walk.pass.walk_disturbed = true;
    if (walk.pass.walk_disturbed) {
        walk.pass.left_kept = true;
        CloseHandle(level.folder);
        return;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(level.folder, &information)) {
        walk.pass.left_kept = true;
        CloseHandle(level.folder);
        return;
    }
    delete_entry(walk.pass, level.folder, information);
}

// Makes walk.levels[depth] the folder held by folder, whose path is in walk.path; false when its
// listing's buffer can't be had (the folder is then closed and left).
bool push_level(std::size_t depth, HANDLE folder, const file_identity& identity) {
    removal_level& level = walk.levels[depth];
    if (level.listing == nullptr) {
        // Kept for later walks; a level this deep is rare, and the walk allocates nothing else.
        level.listing = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, listing_bytes));
        if (level.listing == nullptr) {
            CloseHandle(folder);
            walk.pass.left_kept = true;
            return false;
        }
    }
    level.folder = folder;
    level.identity = identity;
    level.length = std::wcslen(walk.path);
    level.next = no_entry;
    level.first = true;
    level.listed = false;
    return true;
}

// The subfolder named name of the folder held by parent (listed with index, its path in
// walk.path), opened relative to parent's handle to be listed and deleted through, and
// checked to be the listed entry, no link, on the root's volume. INVALID_HANDLE_VALUE when it
// isn't (kept) or can't be opened (noted).
HANDLE open_subfolder(HANDLE parent, const wchar_t* name, ULONGLONG index,
                      file_identity* identity) {
    HANDLE folder = open_relative(
        parent, name,
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, relative_entry::existing_folder);
    if (folder == INVALID_HANDLE_VALUE) {
        note_unopened(walk.pass, last_error(), FILE_ATTRIBUTE_DIRECTORY);
        return folder;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!is_listed_entry(walk.pass, folder, walk.path, index, &information, walk.entry_name) ||
        !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        walk.pass.left_kept = true;
        CloseHandle(folder);
        return INVALID_HANDLE_VALUE;
    }
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = index;
    return folder;
}

// Opens the root, whose "\\?\" path is in walk.path, as *root and records it in walk.pass:
// true when it is the expected folder. False, with what the removal then returns in *refused,
// when it is not there (missing), can't be opened now (in_use), or is a link, a file or
// another folder (kept).
bool open_root(const file_identity& expected, HANDLE* root, removal_result* refused) {
    const std::size_t root_length = std::wcslen(walk.path);
    // A link or a file at the root's path, as the path shows it (Wine's handle shows a
    // link's target's attributes): not a folder the launcher made.
    DWORD path_attributes = GetFileAttributesW(walk.path);
    if (path_attributes == INVALID_FILE_ATTRIBUTES && path_is_missing()) {
        *refused = removal_result::missing;
        return false;
    }
    if (path_attributes != INVALID_FILE_ATTRIBUTES &&
        ((path_attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
         !(path_attributes & FILE_ATTRIBUTE_DIRECTORY))) {
        *refused = removal_result::kept;  // and a file is not a tree
        return false;
    }
    *root =
        open_as_itself(walk.path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | DELETE |
                                      FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE);
    if (*root == INVALID_HANDLE_VALUE) {
        const DWORD error = last_error();  // before the existence check sets its own
        if (path_is_missing()) {
            *refused = removal_result::missing;
        } else {
            *refused = may_go_later(error) ? removal_result::in_use : removal_result::kept;
        }
        return false;
    }
    // The root is the expected folder, by the identity of the handle it was opened by, and
    // no link: a folder swapped for a link to another one is not ours to touch. Everything
    // below it is reached through this handle.
    FILE_BASIC_INFO basic{};
    bool placed = GetFileInformationByHandleEx(*root, FileBasicInfo, &basic, sizeof basic) &&
                  (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  identity_of(*root, &walk.pass.root_identity) &&
                  same_file(walk.pass.root_identity, expected) &&
                  query_name(*root, walk.entry_name, &walk.pass.root_name_length);
    if (!placed) {
        CloseHandle(*root);
        *refused = removal_result::kept;
        return false;
    }
    std::wmemcpy(walk.pass.root_name, walk.entry_name.info.FileName, walk.pass.root_name_length);
    walk.pass.root_path_length = root_length;
    return true;
}

// The walk itself, depth first, without recursion: a level is pushed when the walk enters a
// directory and popped, and the directory deleted, once its listing ends. The root is
// walk.levels[0], and the deletion pool has been started.
void walk_tree() {
    std::size_t depth = 0;
    wchar_t name[MAX_PATH];
    for (;;) {
        removal_level& level = walk.levels[depth];
        const FILE_ID_BOTH_DIR_INFO* entry =
            walk.pass.walk_disturbed ? nullptr : next_listed(level);
        if (entry == nullptr) {  // this level is done: delete its directory, back up one
            finish_level(level);
            if (depth == 0) break;
            --depth;
            continue;
        }
        const std::size_t name_length = entry->FileNameLength / sizeof(wchar_t);
        if (name_length == 0 || name_length >= MAX_PATH) {
            walk.pass.left_kept = true;  // a name no folder of the run holds
            continue;
        }
        std::wmemcpy(name, entry->FileName, name_length);
        name[name_length] = L'\0';
        if (is_dot_name(name, name_length)) continue;
        const DWORD attributes = entry->FileAttributes;
        const auto index = static_cast<ULONGLONG>(entry->FileId.QuadPart);
        const std::size_t length = level.length;
        walk.path[length] = L'\0';
        if (!append_component(length, name)) {
            walk.pass.left_kept = true;
            continue;
        }
        // A link or junction is deleted as an entry of its own and never entered. Every entry
        // is checked through its own handle before deletion, so even a link that the listing
        // failed to report can't lead the removal out.
        bool enter = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                     !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                     depth + 1 < removal_depth_limit;
        if (!enter) {
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                !queue_entry(walk.path, length, level.folder, level.identity, name, index)) {
                delete_checked_entry(walk.pass, level.folder, level.identity, walk.path, length,
                                     name, attributes, index, walk.entry_name);
            }
            continue;
        }
        walk.path[length] = L'\0';
        finish_directory_entries();  // workers work in the current directory only
        if (!append_component(length, name)) continue;
        file_identity identity;
        HANDLE folder = open_subfolder(level.folder, name, index, &identity);
        if (folder == INVALID_HANDLE_VALUE) continue;
        if (push_level(depth + 1, folder, identity)) ++depth;
    }
}

// Removes the tree at directory (canonical), whose root must be expected; removal_lock held.
removal_result remove_tree_locked(const wchar_t* directory, const file_identity& expected) {
    if (!set_long_path(directory, walk.path, removal_path_capacity)) return removal_result::kept;
    const std::size_t root_length = std::wcslen(walk.path);
    HANDLE root = INVALID_HANDLE_VALUE;
    removal_result refused = removal_result::kept;
    if (!open_root(expected, &root, &refused)) return refused;
    walk.pass.left_in_use = false;
    walk.pass.left_kept = false;
    walk.pass.walk_disturbed = false;
    if (!push_level(0, root, walk.pass.root_identity)) return removal_result::kept;
    start_pool_walk(&walk.pass);
    walk_tree();
    end_pool_walk();
    walk.path[root_length] = L'\0';
    if (path_is_missing()) return removal_result::gone;
    // Nothing noted as kept, yet something stays (a deletion still pending on Windows, a
    // directory a moment too early): worth another attempt.
    return walk.pass.left_in_use || !walk.pass.left_kept ? removal_result::in_use
                                                         : removal_result::kept;
}

}  // namespace

removal_result remove_directory_tree(const wchar_t* directory, const file_identity& expected) {
    if (!is_canonical_full_path(directory)) return removal_result::kept;
    AcquireSRWLockExclusive(&removal_lock);
    removal_result result = remove_tree_locked(directory, expected);
    ReleaseSRWLockExclusive(&removal_lock);
    return result;
}
