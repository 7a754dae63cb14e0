// ntdll's listing of a folder through its handle (NtQueryDirectoryFile), which gives each
// entry's file index with its name: the Win32 listing takes a path, which is read again from
// the top, and gives no index. The removal's walk lists whole folders with it
// (fs/tree_removal.cpp), the place check one entry by name (fs/place_check.cpp). Its layout is
// the system's; MinGW's headers declare the class's record (FILE_ID_BOTH_DIR_INFO) but not the
// call. Looked up once; any thread.
#pragma once

#include <windows.h>

#include "base/system_library.h"

using nt_query_directory_file_fn = LONG(NTAPI*)(HANDLE, HANDLE, void*, void*, void*, void*, ULONG,
                                                int, BOOLEAN, void*, BOOLEAN);
inline constexpr int file_id_both_directory_information = 37;
inline constexpr LONG status_no_more_files = static_cast<LONG>(0x80000006);

// The name to look for, as the call takes it (the Win32 listing takes a path, read again from
// the top, or lists the whole directory).
struct counted_name {
    USHORT length;
    USHORT maximum_length;
    const wchar_t* buffer;
};

// The call, or null where ntdll lacks it.
inline nt_query_directory_file_fn query_directory() {
    static const auto query = from_ntdll<nt_query_directory_file_fn>("NtQueryDirectoryFile");
    return query;
}
