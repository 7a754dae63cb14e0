// File identities: what a handle refers to, told apart from everything else on the machine
// by its volume's serial number and its file index, never by a path. A path names whatever
// is there when it is read; another program of the user can swap a folder for a link
// between two calls, and under Wine a link is opened, renamed and deleted as what it points
// to. A check that decides a deletion or a rename therefore compares identities, taken from
// the handle that is then used. No state; any thread.
#pragma once

#include <windows.h>

#include <cstddef>

struct file_identity {
    DWORD volume = 0;
    ULONGLONG index = 0;
};

// Opens the entry at path as itself where the platform can (not what a link at its last
// component points to; Wine opens a Unix link's target all the same), a directory too,
// with access and full sharing, not inheritable. INVALID_HANDLE_VALUE when it can't.
HANDLE open_as_itself(const wchar_t* path, DWORD access);

// The identity of what handle refers to; false when the system can't say.
bool identity_of(HANDLE handle, file_identity* identity);

bool same_file(const file_identity& a, const file_identity& b);

// The longest path the system takes, in UTF-16 units, terminator included (a "\\?\" path).
inline constexpr std::size_t long_path_capacity = 32768;

// A path on its volume ("\dir\name", no drive), as the file system reports it for a handle;
// each thread has its own.
union entry_name_buffer {
    FILE_NAME_INFO info;
    unsigned char bytes[sizeof(FILE_NAME_INFO) + long_path_capacity * sizeof(wchar_t)];
};

// The path on its volume of what handle refers to, in name (not terminated), its length in
// units in *name_length; false when the system can't say. Not GetFinalPathNameByHandleW: under
// Wine it fails for paths over about 260 units, where this answers at every length.
bool query_name(HANDLE handle, entry_name_buffer& name, std::size_t* name_length);

// How open_relative finds or makes its entry.
enum class relative_entry {
    existing,         // opens what is there: a file, a folder or a link (as itself)
    existing_folder,  // opens what is there only when it is a folder
    new_folder,       // makes a new folder; fails when the name is taken, whatever holds it
};

// Opens the entry name (one component) in the folder that the handle folder refers to, looked
// up in that folder itself, never through a path: whatever a path to the folder leads to by
// now (a folder swapped for a link meanwhile), the entry is the held folder's. ntdll's
// NtCreateFile with RootDirectory, looked up once; a link is opened as itself where the platform
// can (FILE_OPEN_REPARSE_POINT); synchronous, not inheritable. access as for CreateFileW (with
// SYNCHRONIZE added), share the sharing to grant; descriptor the new folder's security (null:
// inherited). INVALID_HANDLE_VALUE, with the system's code as the last error, when it fails.
HANDLE open_relative(HANDLE folder, const wchar_t* name, DWORD access, DWORD share,
                     relative_entry how, void* descriptor = nullptr);
