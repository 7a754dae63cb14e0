// What the reference extractors share: the launcher's own reader over the same
// attached data (written by torvel-pack exactly as into the launcher), the record
// walk, a target directory named like the launcher's, and the design's deletion.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "bench/bench_log.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"

// As in the launcher: the runtime library splits the command line without wildcard
// expansion. Defined here, the launcher's entry point is not pulled from its archive.
extern "C" {
int _dowildcard = 0;
}

namespace reference {

// Reads the next record's name into name (1024 units); false at the end marker.
inline bool read_name(wchar_t* name) {
    std::size_t length = 0;
    for (;;) {
        std::uint16_t unit = 0;
        read_attached_data(&unit, record_name_unit_bytes);
        if (unit == 0) break;
        if (length >= record_name_max_units) ExitProcess(3);
        name[length++] = static_cast<wchar_t>(unit);
    }
    name[length] = L'\0';
    return length > 0;
}

inline std::uint64_t read_size() {
    std::uint64_t size = 0;
    read_attached_data(&size, record_size_field_bytes);
    return size;
}

// %TEMP%\onefile_<pid>_000000_reference00: as long as the launcher's names.
inline void target_directory(wchar_t* path, std::size_t capacity) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n > 0 && temp[n - 1] == L'\\') temp[n - 1] = L'\0';
    std::swprintf(path, capacity, L"%ls\\onefile_%lu_000000_reference00", temp,
                  GetCurrentProcessId());
}

// One SHFileOperationW with the launcher's flags; its result is not looked at.
inline void delete_tree(const wchar_t* directory) {
    wchar_t from[4097];
    std::wcscpy(from, directory);
    from[std::wcslen(from) + 1] = L'\0';
    SHFILEOPSTRUCTW request{};
    request.wFunc = FO_DELETE;
    request.pFrom = from;
    request.pTo = L"";
    request.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    request.lpszProgressTitle = L"";
    SHFileOperationW(&request);
}

// Opens a file for writing as the launcher does.
inline HANDLE create_file(const wchar_t* path) {
    return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
}

// Copies size bytes of record content from the reader to file in the launcher's
// 32 KiB writes; false when a write fails.
inline bool write_content(HANDLE file, std::uint64_t size) {
    static unsigned char chunk[write_chunk_size];
    while (size > 0) {
        std::uint64_t piece = size < write_chunk_size ? size : write_chunk_size;
        read_attached_data(chunk, piece);
        DWORD written = 0;
        if (!WriteFile(file, chunk, static_cast<DWORD>(piece), &written, nullptr)) return false;
        size -= piece;
    }
    return true;
}

}  // namespace reference
