#include "fs/place_check.h"

#include <windows.h>

#include <cstddef>
#include <cwchar>

#include "base/file_identity.h"
#include "fs/directory_query.h"

namespace {

// The place check's buffers, one call at a time.
SRWLOCK place_lock = SRWLOCK_INIT;
entry_name_buffer directory_name, handle_name;
union {
    FILE_ID_BOTH_DIR_INFO info;
    unsigned char bytes[sizeof(FILE_ID_BOTH_DIR_INFO) + MAX_PATH * sizeof(wchar_t)];
} listed_entry;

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

bool place_checked_locked(HANDLE handle, const wchar_t* directory_path,
                          const file_identity& directory, const wchar_t* relative) {
    FILE_BASIC_INFO basic{};
    file_identity identity, opened;
    // The handle's and the directory's paths on their volume (query_name, base/file_identity.h).
    std::size_t handle_units = 0, directory_units = 0;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !identity_of(handle, &identity) ||
        identity.volume != directory.volume || !query_name(handle, handle_name, &handle_units)) {
        return false;
    }
    HANDLE listing = open_as_itself(directory_path, FILE_LIST_DIRECTORY | SYNCHRONIZE);
    if (listing == INVALID_HANDLE_VALUE) return false;
    bool placed = identity_of(listing, &opened) && same_file(opened, directory) &&
                  query_name(listing, directory_name, &directory_units);
    if (placed) {
        // A volume's root is named "\": its entries are "\name".
        if (directory_units > 0 && directory_name.info.FileName[directory_units - 1] == L'\\') {
            --directory_units;
        }
        const std::size_t relative_units = std::wcslen(relative);
        const wchar_t* name = handle_name.info.FileName;
        placed = handle_units == directory_units + 1 + relative_units &&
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
