#include "fs/entry_deletion.h"

#include <windows.h>

#include <cwchar>

#include "base/fatal.h"
#include "base/system_library.h"

// The errors after which an entry may still go later: another process holds it open, or a
// scanner or indexer refuses access for a moment.
bool may_go_later(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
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
bool is_listed_entry(const removal_pass& pass, HANDLE entry, const wchar_t* path, ULONGLONG listed,
                     BY_HANDLE_FILE_INFORMATION* information, entry_name_buffer& name) {
    if (!GetFileInformationByHandle(entry, information)) return false;
    const ULONGLONG index =
        static_cast<ULONGLONG>(information->nFileIndexHigh) << 32 | information->nFileIndexLow;
    if (information->dwVolumeSerialNumber != pass.root_identity.volume || index != listed)
        return false;
    std::size_t length = 0;
    if (!query_name(entry, name, &length)) return false;
    const wchar_t* relative = path + pass.root_path_length;
    const std::size_t relative_length = std::wcslen(relative);
    return length == pass.root_name_length + relative_length &&
           std::wmemcmp(name.info.FileName, pass.root_name, pass.root_name_length) == 0 &&
           std::wmemcmp(name.info.FileName + pass.root_name_length, relative, relative_length) == 0;
}

namespace {

// The class's value (21) and flags; MinGW declares them only for newer targets than the
// launcher's.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct disposition_ex {
    DWORD flags;
};
constexpr DWORD disposition_delete = 0x1, disposition_ignore_read_only = 0x10;

}  // namespace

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
void delete_entry(removal_pass& pass, HANDLE entry, const BY_HANDLE_FILE_INFORMATION& information) {
    const DWORD attributes = information.dwFileAttributes;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) {
        if (!SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                        sizeof disposition) &&
            may_go_later(last_error())) {
            pass.left_in_use = true;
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
            pass.left_in_use = true;
        } else if (refusal != ERROR_DIR_NOT_EMPTY) {
            pass.left_kept = true;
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
        if (may_go_later(last_error())) pass.left_in_use = true;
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
void note_unopened(removal_pass& pass, DWORD error, DWORD attributes) {
    if (may_go_later(error) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        pass.left_in_use = true;
    } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        pass.left_kept = true;
    }
}

namespace {

// Under Wine the wine server carries out a deletion when the handle is closed, by the path the
// entry had when it was opened: it compares the file's identity with what that path names then
// and deletes a moment later by the path again (measured; see still_in_place in
// fs/tree_removal.cpp). A folder swapped for a link in that moment makes the deletion hit the other
// folder's entry of the same name, which no check before the close can prevent. Windows deletes
// through the handle.
bool deletes_by_path() { return running_under_wine(); }

}  // namespace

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
void delete_checked_entry(removal_pass& pass, HANDLE folder, const file_identity& folder_identity,
                          wchar_t* path, std::size_t directory_length, const wchar_t* name,
                          DWORD attributes, ULONGLONG listed, entry_name_buffer& name_buffer) {
    if (pass.walk_disturbed) return;
    HANDLE entry = open_relative(
        folder, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, relative_entry::existing);
    if (entry == INVALID_HANDLE_VALUE) {
        note_unopened(pass, last_error(), attributes);
        return;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!is_listed_entry(pass, entry, path, listed, &information, name_buffer)) {
        pass.left_kept = true;
        CloseHandle(entry);
        return;
    }
    delete_entry(pass, entry, information);
    if (!deletes_by_path()) return;
    const wchar_t kept = path[directory_length];
    path[directory_length] = L'\0';
    if (!folder_still_at(path, folder_identity)) {
        pass.walk_disturbed = true;
        pass.left_kept = true;
    }
    path[directory_length] = kept;
}
