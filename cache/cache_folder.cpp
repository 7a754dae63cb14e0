#include "cache/cache_folder.h"

#include <windows.h>

#include <cwchar>

#include "base/fatal.h"
#include "base/file_identity.h"
#include "base/run_state.h"
#include "cache/cache_index.h"
#include "cache/cache_root.h"
#include "fs/tree_removal.h"
#include "supervise/progress.h"
#include "supervise/stop.h"
#include "payload/attached_data_reader.h"
#include "payload/directories.h"
#include "payload/extraction.h"

namespace {

wchar_t folder_path[path_capacity];  // root\<name>-<id>
wchar_t work_path[path_capacity];    // a work or set-aside folder
file_identity work_identity;         // of the work folder this run made
wchar_t index_path[path_capacity];
wchar_t main_library_in_folder[path_capacity];

// The index of the folder in use; never closed (see cache_folder.h).
HANDLE held_index = INVALID_HANDLE_VALUE;

// The entry at path (relative, its name in the folder at folder_path, whose identity is
// folder), opened as itself, is in its own place there (handle_is_at_place). Wine reports a
// Unix link to a file as the plain file it points to and opens through it; only the check
// tells.
bool in_own_place(const wchar_t* path, const file_identity& folder, const wchar_t* relative) {
    HANDLE entry = open_as_itself(path, FILE_READ_ATTRIBUTES);
    if (entry == INVALID_HANDLE_VALUE) return false;
    bool placed = handle_is_at_place(entry, folder_path, folder, relative);
    CloseHandle(entry);
    return placed;
}

// Unpacks the attached data into a new work folder beside the final one and indexes it.
// On failure the work folder is removed.
bool unpack_into_work_folder(const wchar_t* folder_name) {
    if (!join_run_folder(work_path, folder_name, cache_work_marker)) return false;
    // A stop from here on removes the work folder (supervise/stop.h).
    start_stop_watch();
    enter_unpacking();
    // New and private, as the default mode's folder: a name that is taken is not used. Its
    // identity comes from the handle that made it; a folder without one is left to a later
    // start.
    if (!create_private_directory(work_path, &work_identity)) return false;
    hold_run_folder(work_path, work_identity);
    open_attached_data();
    progress_begin();  // a first start only: a warm start unpacks nothing
    bool unpacked = unpack_records_for_cache(work_path);
    if (unpacked) progress_unpacked();
    if (!unpacked) close_attached_data();
    if (unpacked && write_cache_index(work_path)) return true;
    remove_directory_tree(work_path, work_identity);  // what stays is removed by a later start
    return false;
}

// The work folder, by its identity, renamed to folder_path (no replacing).
bool rename_work_folder_into_place() {
    HANDLE work = open_as_itself(work_path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    if (work == INVALID_HANDLE_VALUE) return false;
    file_identity now;
    bool renamed = identity_of(work, &now) && same_file(now, work_identity) &&
                   rename_by_handle(work, folder_path);
    CloseHandle(work);
    return renamed;
}

}  // namespace

bool hold_complete_folder(const wchar_t* folder_name, const wchar_t* main_library_name) {
    if (!join_in_cache_root(folder_path, folder_name) ||
        !join_path(index_path, folder_path, L"\\", cache_index_file_name())) {
        return false;
    }
    // The folder first, in its own place under the root (Wine opens through a link to a
    // folder, FILE_FLAG_OPEN_REPARSE_POINT or not), then the index in its own place in it.
    file_identity folder;
    HANDLE folder_handle = open_in_root(folder_name, 0, &folder);
    if (folder_handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(folder_handle);
    // Inheritable: the processes that the application starts with handles inherited hold the
    // index too, so that the folder stays in use while they run after this process ended.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE /* inheritable */};
    HANDLE index = CreateFileW(index_path, GENERIC_READ,
                               FILE_SHARE_READ /* no writing, renaming or deleting */, &inherited,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (index == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO info;
    bool own_place = GetFileInformationByHandleEx(index, FileBasicInfo, &info, sizeof info) &&
                     !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                     handle_is_at_place(index, folder_path, folder, cache_index_file_name());
    // The main library last: it is loaded from here, so it must be no link either.
    wchar_t* main_library = main_library_in_folder;
    if (!own_place || !read_and_check_index(index, folder_path) ||
        !join_path(main_library, folder_path, L"\\", main_library_name) ||
        !in_own_place(main_library, folder, main_library_name)) {
        CloseHandle(index);
        return false;
    }
    if (held_index != INVALID_HANDLE_VALUE) CloseHandle(held_index);
    held_index = index;
    return true;
}

bool folder_is_unused(HANDLE folder) {
    HANDLE index = open_relative(folder, cache_index_file_name(), GENERIC_READ | DELETE,
                                 0 /* no sharing */, relative_entry::existing);
    if (index != INVALID_HANDLE_VALUE) {
        CloseHandle(index);
        return true;
    }
    // A missing index: no run holds it. Any other failure (a sharing violation above all)
    // counts as use.
    DWORD error = last_error();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool place_cache_folder(const wchar_t* folder_name, const wchar_t* main_library_name,
                        wchar_t* placed) {
    if (hold_complete_folder(folder_name, main_library_name)) {
        copy_bounded(placed, folder_path, path_capacity);
        return true;
    }
    if (!join_in_cache_root(folder_path, folder_name)) return false;
    DWORD attributes = GetFileAttributesW(folder_path);
    // A file of that name is not the cache's: it stays, and this run goes without.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // Damaged or unfinished: set aside and removed, unless a run still uses it. A link
        // in the folder's place stays, and this run goes without: Wine renames a link's
        // target when asked to rename the link, which would bring what it points to here
        // for removal. Only the folder checked in its own place is renamed, through the
        // handle checked, and removed by its identity.
        file_identity aside;
        HANDLE folder = open_in_root(folder_name, DELETE | FILE_TRAVERSE | SYNCHRONIZE, &aside);
        if (folder == INVALID_HANDLE_VALUE) return false;
        bool set_aside = folder_is_unused(folder) &&
                         join_run_folder(work_path, folder_name, cache_set_aside_marker) &&
                         rename_by_handle(folder, work_path);
        CloseHandle(folder);
        if (!set_aside) return false;
        // Its result is not examined: what stays is removed by a later start.
        remove_directory_tree(work_path, aside);
    }
    if (!unpack_into_work_folder(folder_name)) return false;
    if (!rename_work_folder_into_place()) {
        // Another start renamed its copy into place first (or the place is taken): the
        // own copy goes, and the other's is used if it is complete.
        remove_directory_tree(work_path, work_identity);
    }
    // The folder in place is the cache's, never a stop's to remove; the application runs in
    // this process from now on.
    release_run_folder_to_application();
    if (!hold_complete_folder(folder_name, main_library_name)) return false;
    copy_bounded(placed, folder_path, path_capacity);
    return true;
}
