// The record loop: every record of the attached data onto disk under the target
// directory (parent role), or only the first record's path (child role).
#pragma once

#include <cstddef>

#include "payload/attached_data_format.h"
#include "paths/own_path.h"

enum class launcher_role { parent, child };

inline constexpr std::size_t name_buffer_capacity = record_name_max_units + 1;

extern wchar_t name_buffer[name_buffer_capacity];
// The target directory, a backslash and the current record's name.
// fatal_open_failed prints it.
extern wchar_t record_path[path_capacity];

// Parent role: extracts every record, closes the reader at the end marker and
// returns. Child role: returns as soon as main_library_path holds the first
// record's full path, the reader still open; with no record at all it reads the
// end marker, closes the reader and returns with main_library_path empty.
// A name that would leave the target directory ends the run with fatal_open_failed.
void unpack_records(launcher_role role);

// True when name stays inside the directory it is joined to: not empty, no drive
// or stream colon, no leading separator, no empty, "." or ".." component, no
// component that names a device (NUL, CON, COM1, "aux.txt", ...), with "\" and "/"
// both taken as separators.
bool record_name_is_contained(const wchar_t* name);
