#include "fs/tree_removal.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"

namespace {

// The longest path the system takes, terminator included; a tree's entries are
// named by their "\\?\" paths, which bypass the 260-unit limit and any rewriting.
constexpr std::size_t removal_path_capacity = 32768;
// Each level adds a backslash and at least one unit.
constexpr std::size_t removal_depth_limit = removal_path_capacity / 2;
// One batch of a folder's listing.
constexpr ULONG listing_bytes = 16 * 1024;

// An entry's path on its volume, as the file system reports it.
union entry_name_buffer {
    FILE_NAME_INFO info;
    unsigned char bytes[sizeof(FILE_NAME_INFO) + removal_path_capacity * sizeof(wchar_t)];
};

// ntdll's listing of a folder through its handle, which gives each entry's file index with its
// name: the Win32 listing takes a path, which is read again from the top, and gives no index.
// Its layout is the system's; MinGW's headers declare the class's record
// (FILE_ID_BOTH_DIR_INFO) but not the call.
using nt_query_directory_file_fn = LONG(NTAPI*)(HANDLE, HANDLE, void*, void*, void*, void*, ULONG,
                                                int, BOOLEAN, void*, BOOLEAN);
constexpr int file_id_both_directory_information = 37;
constexpr LONG status_no_more_files = static_cast<LONG>(0x80000006);

nt_query_directory_file_fn query_directory() {
    static const auto query = reinterpret_cast<nt_query_directory_file_fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryDirectoryFile")));
    return query;
}

// A folder the walk is in: held by the handle it was checked on, listed and finally deleted
// through it, never reopened by its path.
struct removal_level {
    HANDLE folder;
    file_identity identity;
    std::size_t length;      // of its path in removal_path
    unsigned char* listing;  // the current batch of its entries (kept from walk to walk)
    ULONG next;              // the next entry's offset in listing, or no_entry
    bool first;              // no batch was asked for yet
    bool listed;             // the listing has ended
};
constexpr ULONG no_entry = 0xFFFFFFFF;

// Everything below is guarded by removal_lock and used by one removal at a time:
// clean-ups on the main thread and on handler threads take turns. The walking thread alone
// writes it; the workers below read removal_path's current directory, its handle and the
// root's name while they delete that directory's entries.
SRWLOCK removal_lock = SRWLOCK_INIT;
wchar_t removal_path[removal_path_capacity];  // the entry being worked on, "\\?\" form
// The tree's root: the identity it must have, and its path on its volume as the file system
// names it.
file_identity root_identity;
wchar_t root_name[removal_path_capacity];
std::size_t root_name_length = 0;
std::size_t root_path_length = 0;  // of the root's "\\?\" path in removal_path
entry_name_buffer entry_name;      // the walking thread's
removal_level levels[removal_depth_limit];
// What the pass left: an entry that a later attempt may remove (held open, refused for now),
// or one that no attempt will (see removal_result). Set by the walking thread and the workers.
std::atomic<bool> left_in_use{false};
std::atomic<bool> left_kept{false};
// A folder that was no longer at its place when checked again (swapped meanwhile): the walk
// deletes nothing more and leaves the rest.
std::atomic<bool> walk_disturbed{false};

// The deletion of a directory's entries that the walk does not enter (files and links) is
// shared with a few worker threads: under Wine each takes several wineserver requests
// (open, identity, name, disposition, close) whose round trips overlap across threads. The
// walking thread queues each such entry's name and goes on listing; before it enters a
// subdirectory or deletes a directory, it deletes what is still queued itself and waits for the
// entries that workers have taken (finish_directory_entries), so that workers only ever work
// in the directory whose path is in removal_path and whose handle is task_directory, and a
// directory is deleted after its entries. Workers are started as the queue backs up
// (removal_backlog_for_worker), never waited for: the walking thread does every queued entry
// itself when no worker runs (a worker that can't start yet, because the main thread holds the
// loader's lock while a stop's clean-up runs on a handler thread, holds nothing up), and a
// worker ends once no walk is going on. The queue, its counts and the slots are guarded by
// task_lock; a worker's buffers are its own.
constexpr int removal_worker_limit = 3;
// Entries waiting before a worker is started: a folder of a few files is deleted by the
// walking thread alone, since starting a thread costs more than deleting them under Wine.
constexpr int removal_backlog_for_worker = 8;
constexpr int removal_task_capacity = 64;
struct removal_task {
    ULONGLONG index;  // the file index the folder's listing gave the entry
    wchar_t name[MAX_PATH];
};
struct removal_worker {
    bool live;  // a thread holds this slot (under task_lock)
    wchar_t path[removal_path_capacity];
    entry_name_buffer name;
};
SRWLOCK task_lock = SRWLOCK_INIT;
CONDITION_VARIABLE task_queued = CONDITION_VARIABLE_INIT;  // an entry queued, or the walk's end
CONDITION_VARIABLE task_done = CONDITION_VARIABLE_INIT;    // no entry taken by a worker is left
removal_task task_queue[removal_task_capacity];
int task_first = 0;
int task_count = 0;                     // queued, not yet taken
int tasks_taken = 0;                    // taken by a worker, not yet done
int idle_workers = 0;                   // workers waiting for an entry
bool walk_active = false;               // a walk queues entries; workers end once it is false
std::size_t task_directory_length = 0;  // the directory's path: removal_path[0..this)
HANDLE task_directory = nullptr;        // and its handle
file_identity task_directory_identity;  // and its identity
removal_worker workers[removal_worker_limit];

// The errors after which an entry may still go later: another process holds it open, or a
// scanner or indexer refuses access for a moment.
bool may_go_later(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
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
            if (is_dot_name(component, length)) return false;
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
            if (status != status_no_more_files) left_kept = true;
            return nullptr;
        }
        level.next = 0;
    }
    const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(level.listing + level.next);
    level.next = entry->NextEntryOffset == 0 ? no_entry : level.next + entry->NextEntryOffset;
    return entry;
}

// The path on its volume of what handle refers to, in name; false when the system can't say.
// (Not GetFinalPathNameByHandleW: under Wine it fails for paths over about 260 units.)
bool query_name(HANDLE handle, entry_name_buffer& name, std::size_t* name_length) {
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name)) return false;
    *name_length = name.info.FileNameLength / sizeof(wchar_t);
    return *name_length < removal_path_capacity;
}

// True when the entry that handle refers to is the one its folder's listing showed: the same
// file index (listed) on the root's volume, and named by the file system exactly as the walk
// reached it, the root's path on its volume followed by the same components (path is the
// entry's "\\?\" path, name a buffer of the calling thread). The entry was opened relative to
// its folder's handle, so it is that folder's own entry of that name whatever the folder's path
// leads to meanwhile; the identity ties it to the listing (a swap of the entry itself between
// the listing and the open fails it), and the name keeps out what Wine opens through a Unix
// link inside the tree (its target, whose identity the listing may report as the link's, and
// which Wine would delete: only the name shows where it is). *information gets the handle's
// attributes and link count.
bool is_listed_entry(HANDLE entry, const wchar_t* path, ULONGLONG listed,
                     BY_HANDLE_FILE_INFORMATION* information, entry_name_buffer& name) {
    if (!GetFileInformationByHandle(entry, information)) return false;
    const ULONGLONG index =
        static_cast<ULONGLONG>(information->nFileIndexHigh) << 32 | information->nFileIndexLow;
    if (information->dwVolumeSerialNumber != root_identity.volume || index != listed) return false;
    std::size_t length = 0;
    if (!query_name(entry, name, &length)) return false;
    const wchar_t* relative = path + root_path_length;
    const std::size_t relative_length = std::wcslen(relative);
    return length == root_name_length + relative_length &&
           std::wmemcmp(name.info.FileName, root_name, root_name_length) == 0 &&
           std::wmemcmp(name.info.FileName + root_name_length, relative, relative_length) == 0;
}

// The class's value (21) and flags; MinGW declares them only for newer targets than the
// launcher's.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct disposition_ex {
    DWORD flags;
};
constexpr DWORD disposition_delete = 0x1, disposition_ignore_read_only = 0x10;

// Marks the entry for deletion through its handle, whose identity was checked, and closes it;
// the system removes it then (a directory only when it is empty by then). A read-only entry is
// first asked to be deleted as it is (FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE, Windows
// 10 1809 and later), so that its attribute never changes; where the system refuses that class
// (older systems; Wine 8, with ERROR_INVALID_PARAMETER, measured), the attribute is cleared
// through the same handle, and only on an entry with one link: a file with other links has a
// name outside the tree (an application may link a user's file into its folder), so it
// stays. A deletion that then fails (the file is held open elsewhere) puts the attribute back,
// so that a file that stays keeps it. A deletion refused for now is noted to be tried again; a
// directory that is not empty is not (what it holds was noted already).
void delete_entry(HANDLE entry, const BY_HANDLE_FILE_INFORMATION& information) {
    const DWORD attributes = information.dwFileAttributes;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) {
        if (!SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                        sizeof disposition) &&
            may_go_later(last_error())) {
            left_in_use = true;
        }
        CloseHandle(entry);
        return;
    }
    disposition_ex ignoring{disposition_delete | disposition_ignore_read_only};
    if (SetFileInformationByHandle(entry, file_disposition_info_ex, &ignoring, sizeof ignoring)) {
        CloseHandle(entry);
        return;
    }
    const DWORD refusal = last_error();
    if (may_go_later(refusal) || refusal == ERROR_DIR_NOT_EMPTY ||
        (!(attributes & FILE_ATTRIBUTE_DIRECTORY) && information.nNumberOfLinks != 1)) {
        // The deletion's own failure, or a shared file whose attribute is not the tree's.
        if (may_go_later(refusal)) {
            left_in_use = true;
        } else if (refusal != ERROR_DIR_NOT_EMPTY) {
            left_kept = true;
        }
        CloseHandle(entry);
        return;
    }
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes =
        attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                      (attributes & FILE_ATTRIBUTE_DIRECTORY));
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Its result is not examined: a failure shows in the deletion's.
    SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    if (!SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition)) {
        if (may_go_later(last_error())) left_in_use = true;
        basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_REPARSE_POINT;
        // Its result is not examined: the entry stays either way.
        SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    CloseHandle(entry);
}

// Notes why an entry could not be opened: held open elsewhere or refused for now (tried again),
// gone meanwhile (nothing), or anything else (kept). A link that can't be opened is kept
// whatever the error: Wine opens a link to a folder as the folder, and a folder that is some
// process's current directory refuses delete access (a sharing violation), but the link would
// never be deleted through it anyway.
void note_unopened(DWORD error, DWORD attributes) {
    if (may_go_later(error) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        left_in_use = true;
    } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        left_kept = true;
    }
}

// Under Wine the wine server carries out a deletion when the handle is closed, by the path the
// entry had when it was opened: it compares the file's identity with what that path names then
// and deletes a moment later by the path again (measured; see still_in_place). A folder
// swapped for a link in that moment makes the deletion hit the other folder's entry of the
// same name, which no check before the close can prevent. Windows deletes through the handle.
bool deletes_by_path() {
    static const bool wine =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

// The folder whose path is path and whose identity is identity: its path still leads to it.
bool folder_still_at(const wchar_t* path, const file_identity& identity) {
    HANDLE again = open_as_itself(path, FILE_READ_ATTRIBUTES);
    if (again == INVALID_HANDLE_VALUE) return false;
    file_identity now;
    bool placed = identity_of(again, &now) && same_file(now, identity);
    CloseHandle(again);
    return placed;
}

// The entry named name in the folder held by folder (of identity folder_identity; its path is
// path[0..directory_length), the entry's own follows it in path; attributes from the listing),
// opened relative to that handle and deleted when it is the entry the listing showed
// (is_listed_entry); left alone otherwise (kept). Where the system deletes by path
// (deletes_by_path), the folder is checked again after each deletion: a folder seen swapped
// ends the walk, so that a swapper that won that moment once wins it no more.
void delete_checked_entry(HANDLE folder, const file_identity& folder_identity, wchar_t* path,
                          std::size_t directory_length, const wchar_t* name, DWORD attributes,
                          ULONGLONG listed, entry_name_buffer& name_buffer) {
    if (walk_disturbed) return;
    HANDLE entry = open_relative(
        folder, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, relative_entry::existing);
    if (entry == INVALID_HANDLE_VALUE) {
        note_unopened(last_error(), attributes);
        return;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!is_listed_entry(entry, path, listed, &information, name_buffer)) {
        left_kept = true;
        CloseHandle(entry);
        return;
    }
    delete_entry(entry, information);
    if (!deletes_by_path()) return;
    const wchar_t kept = path[directory_length];
    path[directory_length] = L'\0';
    if (!folder_still_at(path, folder_identity)) {
        walk_disturbed = true;
        left_kept = true;
    }
    path[directory_length] = kept;
}

// Deletes the entry that task names in the directory whose path is path[0..directory_length)
// and whose handle is folder, through path[directory_length..] and name (the calling thread's
// buffers).
void delete_queued_entry(wchar_t* path, std::size_t directory_length, HANDLE folder,
                         const file_identity& folder_identity, const removal_task& task,
                         entry_name_buffer& name) {
    std::size_t name_length = std::wcslen(task.name);
    if (directory_length + 1 + name_length + 1 > removal_path_capacity) return;
    path[directory_length] = L'\\';
    std::wmemcpy(path + directory_length + 1, task.name, name_length + 1);
    delete_checked_entry(folder, folder_identity, path, directory_length, task.name,
                         0 /* no link: only those are queued */, task.index, name);
}

// Takes the first queued entry into *task; task_lock held.
void take_task(removal_task* task) {
    *task = task_queue[task_first];
    task_first = (task_first + 1) % removal_task_capacity;
    --task_count;
}

DWORD WINAPI delete_entries(void* slot_pointer) {
    removal_worker& self = *static_cast<removal_worker*>(slot_pointer);
    removal_task task;
    AcquireSRWLockExclusive(&task_lock);
    for (;;) {
        while (task_count == 0 && walk_active) {
            ++idle_workers;
            SleepConditionVariableSRW(&task_queued, &task_lock, INFINITE, 0);
            --idle_workers;
        }
        if (task_count == 0) break;  // no walk is going on
        take_task(&task);
        ++tasks_taken;
        // The directory's path and handle, which stay as they are until every taken entry is
        // done.
        const std::size_t directory_length = task_directory_length;
        const HANDLE folder = task_directory;
        const file_identity folder_identity = task_directory_identity;
        std::wmemcpy(self.path, removal_path, directory_length);
        ReleaseSRWLockExclusive(&task_lock);
        delete_queued_entry(self.path, directory_length, folder, folder_identity, task, self.name);
        AcquireSRWLockExclusive(&task_lock);
        if (--tasks_taken == 0 && task_count == 0) WakeAllConditionVariable(&task_done);
    }
    self.live = false;
    ReleaseSRWLockExclusive(&task_lock);
    return 0;
}

// The walking thread: the entry named name (listed with index, and as no link) in the
// directory whose path is removal_path[0..directory_length) and whose handle is folder, queued
// for deletion. False when the queue is full or the name too long for it: the caller deletes
// it itself. A worker is started when entries wait and none is idle.
bool queue_entry(std::size_t directory_length, HANDLE folder, const file_identity& identity,
                 const wchar_t* name, ULONGLONG index) {
    std::size_t name_length = std::wcslen(name);
    if (name_length >= MAX_PATH) return false;
    AcquireSRWLockExclusive(&task_lock);
    if (task_count == removal_task_capacity) {
        ReleaseSRWLockExclusive(&task_lock);
        return false;
    }
    task_directory_length = directory_length;
    task_directory = folder;
    task_directory_identity = identity;
    removal_task& task = task_queue[(task_first + task_count) % removal_task_capacity];
    task.index = index;
    std::wmemcpy(task.name, name, name_length + 1);
    ++task_count;
    if (task_count > removal_backlog_for_worker && idle_workers == 0) {
        for (removal_worker& slot : workers) {
            if (slot.live) continue;
            HANDLE thread =
                CreateThread(nullptr /* not inheritable */, 64 * 1024 /* reserve */, delete_entries,
                             &slot, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr /* id */);
            // Never waited for (see above). A worker that can't be made leaves its entries
            // to the walking thread.
            if (thread != nullptr) {
                slot.live = true;
                CloseHandle(thread);
            }
            break;
        }
    }
    WakeConditionVariable(&task_queued);
    ReleaseSRWLockExclusive(&task_lock);
    return true;
}

// The walking thread: deletes what is still queued itself, then waits until the workers have
// done what they took. removal_path past the directory's path is free meanwhile.
void finish_directory_entries() {
    removal_task task;
    AcquireSRWLockExclusive(&task_lock);
    while (task_count > 0) {
        take_task(&task);
        const std::size_t directory_length = task_directory_length;
        const HANDLE folder = task_directory;
        const file_identity folder_identity = task_directory_identity;
        ReleaseSRWLockExclusive(&task_lock);
        delete_queued_entry(removal_path, directory_length, folder, folder_identity, task,
                            entry_name);
        removal_path[directory_length] = L'\0';
        AcquireSRWLockExclusive(&task_lock);
    }
    while (tasks_taken > 0) SleepConditionVariableSRW(&task_done, &task_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&task_lock);
}

void set_walk_active(bool active) {
    AcquireSRWLockExclusive(&task_lock);
    walk_active = active;
    if (!active) WakeAllConditionVariable(&task_queued);  // idle workers end
    ReleaseSRWLockExclusive(&task_lock);
}

bool path_is_missing() {
    if (GetFileAttributesW(removal_path) != INVALID_FILE_ATTRIBUTES) return false;
    std::uint32_t error = last_error();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The level's folder checked again once its entries are deleted: its path (in removal_path)
// still leads to it, by identity. Under Wine a deletion is carried out when the handle is
// closed, by the path the entry had when it was opened; Wine compares the file's identity with
// what that path names then (measured: a file deleted through a handle while its folder was
// swapped for a link to a folder holding a file of the same name stays, and so does the other
// file), which leaves only the moment between that comparison and the deletion. A folder seen
// swapped (or any folder above it) ends the walk: nothing more is deleted, and the rest stays
// for a later attempt.
bool still_in_place(const removal_level& level) {
    return folder_still_at(removal_path, level.identity);
}

// The walking thread, once a level's listing has ended and its entries are done: the level's
// folder is checked again and deleted through its handle (a directory only goes when empty),
// and the handle closed.
void finish_level(removal_level& level) {
    removal_path[level.length] = L'\0';
    finish_directory_entries();
    if (!walk_disturbed && !still_in_place(level)) walk_disturbed = true;
    if (walk_disturbed) {
        left_kept = true;
        CloseHandle(level.folder);
        return;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(level.folder, &information)) {
        left_kept = true;
        CloseHandle(level.folder);
        return;
    }
    delete_entry(level.folder, information);
}

// Makes levels[depth] the folder held by folder, whose path is in removal_path; false when its
// listing's buffer can't be had (the folder is then closed and left).
bool push_level(std::size_t depth, HANDLE folder, const file_identity& identity) {
    removal_level& level = levels[depth];
    if (level.listing == nullptr) {
        // Kept for later walks; a level this deep is rare, and the walk allocates nothing else.
        level.listing = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, listing_bytes));
        if (level.listing == nullptr) {
            CloseHandle(folder);
            left_kept = true;
            return false;
        }
    }
    level.folder = folder;
    level.identity = identity;
    level.length = std::wcslen(removal_path);
    level.next = no_entry;
    level.first = true;
    level.listed = false;
    return true;
}

// The subfolder named name of the folder held by parent (listed with index, its path in
// removal_path), opened relative to parent's handle to be listed and deleted through, and
// checked to be the listed entry, no link, on the root's volume. INVALID_HANDLE_VALUE when it
// isn't (kept) or can't be opened (noted).
HANDLE open_subfolder(HANDLE parent, const wchar_t* name, ULONGLONG index,
                      file_identity* identity) {
    HANDLE folder = open_relative(
        parent, name,
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, relative_entry::existing_folder);
    if (folder == INVALID_HANDLE_VALUE) {
        note_unopened(last_error(), FILE_ATTRIBUTE_DIRECTORY);
        return folder;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!is_listed_entry(folder, removal_path, index, &information, entry_name) ||
        !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        left_kept = true;
        CloseHandle(folder);
        return INVALID_HANDLE_VALUE;
    }
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = index;
    return folder;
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
        return removal_result::missing;
    if (path_attributes != INVALID_FILE_ATTRIBUTES &&
        ((path_attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
         !(path_attributes & FILE_ATTRIBUTE_DIRECTORY))) {
        return removal_result::kept;  // and a file is not a tree
    }
    HANDLE root = open_as_itself(removal_path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | DELETE |
                                                   FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                                                   SYNCHRONIZE);
    if (root == INVALID_HANDLE_VALUE) {
        const DWORD error = last_error();  // before the existence check sets its own
        if (path_is_missing()) return removal_result::missing;
        return may_go_later(error) ? removal_result::in_use : removal_result::kept;
    }
    // The root is the expected folder, by the identity of the handle it was opened by, and
    // no link: a folder swapped for a link to another one is not ours to touch. Everything
    // below it is reached through this handle.
    FILE_BASIC_INFO basic{};
    bool placed = GetFileInformationByHandleEx(root, FileBasicInfo, &basic, sizeof basic) &&
                  (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  identity_of(root, &root_identity) && same_file(root_identity, expected) &&
                  query_name(root, entry_name, &root_name_length);
    if (!placed) {
        CloseHandle(root);
        return removal_result::kept;
    }
    std::wmemcpy(root_name, entry_name.info.FileName, root_name_length);
    root_path_length = root_length;
    left_in_use = false;
    left_kept = false;
    walk_disturbed = false;
    if (!push_level(0, root, root_identity)) return removal_result::kept;
    set_walk_active(true);

    std::size_t depth = 0;
    wchar_t name[MAX_PATH];
    for (;;) {
        removal_level& level = levels[depth];
        const FILE_ID_BOTH_DIR_INFO* entry = walk_disturbed ? nullptr : next_listed(level);
        if (entry == nullptr) {  // this level is done: delete its directory, back up one
            finish_level(level);
            if (depth == 0) break;
            --depth;
            continue;
        }
        const std::size_t name_length = entry->FileNameLength / sizeof(wchar_t);
        if (name_length == 0 || name_length >= MAX_PATH) {
            left_kept = true;  // a name no folder of the run holds
            continue;
        }
        std::wmemcpy(name, entry->FileName, name_length);
        name[name_length] = L'\0';
        if (is_dot_name(name, name_length)) continue;
        const DWORD attributes = entry->FileAttributes;
        const auto index = static_cast<ULONGLONG>(entry->FileId.QuadPart);
        const std::size_t length = level.length;
        removal_path[length] = L'\0';
        if (!append_component(length, name)) {
            left_kept = true;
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
                !queue_entry(length, level.folder, level.identity, name, index)) {
                delete_checked_entry(level.folder, level.identity, removal_path, length, name,
                                     attributes, index, entry_name);
            }
            continue;
        }
        removal_path[length] = L'\0';
        finish_directory_entries();  // workers work in the current directory only
        if (!append_component(length, name)) continue;
        file_identity identity;
        HANDLE folder = open_subfolder(level.folder, name, index, &identity);
        if (folder == INVALID_HANDLE_VALUE) continue;
        if (push_level(depth + 1, folder, identity)) ++depth;
    }
    set_walk_active(false);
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

// ntdll's directory query (query_directory above) takes a name to look for: the Win32
// listing takes a path (read again from the top) or lists the whole directory.
struct counted_name {
    USHORT length;
    USHORT maximum_length;
    const wchar_t* buffer;
};

// The directory's own entry named name (a single component): no link, and of identity.
bool listed_as(HANDLE directory, const wchar_t* name, const file_identity& identity) {
    const auto query = query_directory();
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
