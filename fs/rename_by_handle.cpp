#include "fs/rename_by_handle.h"

#include <windows.h>

#include <cstddef>
#include <cwchar>

#include "base/bounded.h"
#include "base/file_identity.h"
#include "fs/canonical_path.h"

namespace {

// The rename's request, one call at a time.
SRWLOCK rename_lock = SRWLOCK_INIT;
union {
    FILE_RENAME_INFO info;
    // FileName is declared with one unit; these bytes give the name its room behind the record.
    unsigned char bytes[sizeof(FILE_RENAME_INFO) + long_path_capacity * sizeof(wchar_t)];
} rename_request;

}  // namespace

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
    // Bounds both copies below, terminator included.
    if (!is_canonical_full_path(new_path) || prefix_length + rest_length + 1 > long_path_capacity)
        return false;
    AcquireSRWLockExclusive(&rename_lock);
    rename_request.info.ReplaceIfExists = FALSE;
    rename_request.info.RootDirectory = nullptr;
    rename_request.info.FileNameLength =
        static_cast<DWORD>((prefix_length + rest_length) * sizeof(wchar_t));
    std::wmemcpy(rename_request.info.FileName, prefix, prefix_length);
    std::wmemcpy(rename_request.info.FileName + prefix_length, rest, rest_length + 1);
    bool renamed =
        SetFileInformationByHandle(handle, FileRenameInfo, &rename_request, sizeof rename_request);
    ReleaseSRWLockExclusive(&rename_lock);
    return renamed;
}
