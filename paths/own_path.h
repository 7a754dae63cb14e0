// The launcher's own executable path and the two path normalisations. Main thread
// only.
#pragma once

#include <cstddef>

#include "base/bounded.h"

// The module file name of the executable: exactly as the system reports it (plain),
// or resolved to its final path without long-path prefixes and with its directory
// part in short form (resolved). Filled on first request and kept for the process. A
// module file name that the system can't give, or that doesn't fit, is an abnormal end.
const wchar_t* own_executable_path(bool resolved);

// In place: the file system's final path of the file, without the "\\?\" prefix
// before a drive letter and with "\\?\UNC\" turned into "\\". Unchanged when the
// file can't be opened or the query fails; a final path that doesn't fit is an
// abnormal end.
void resolve_final_path(wchar_t* path, std::size_t capacity);

// In place: everything before the last backslash in short (8.3) form, the last
// component kept as it is. Unchanged where the system has no short form.
void shorten_directory_part(wchar_t* path, std::size_t capacity);
