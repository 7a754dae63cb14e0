// Directory creation with a cache of the directories this run made. Main thread only,
// parent role only.
//
// Every directory below a run's folder is made new by the run: a name that already
// exists there (a folder or a link that another program put in its place) is refused,
// never used, so nothing is written through anything the run did not make itself.
#pragma once

#include <cstddef>

#include "base/file_identity.h"

// The cache's first size; it grows as needed.
inline constexpr std::size_t directory_cache_capacity = 1024;

// Makes path new, private to the current user: created in one call that fails when the
// name exists (made in its parent's handle: NtCreateFile with FILE_CREATE), with a protected
// access list that grants full access to the current user and to SYSTEM only (inherited by
// everything made below it). Its identity is read from the handle that made it, into
// *identity when asked for (false when it can't be read), and into the run-wide state when
// path is the target directory. False, with the system's code as the last error, when it
// exists or can't be made. Remembered in the cache on success.
bool create_private_directory(const wchar_t* path, file_identity* identity = nullptr);

// Makes the missing folders above path (not path itself), taking the ones that exist as
// they are: the user's own folders above a run's folder (a temporary folder that is not
// there yet). True when path's parent exists afterwards.
bool make_missing_parents(const wchar_t* path);

// True when the directory is in the cache (this run made it), is a drive designator such
// as "C:", or CreateDirectoryW made it now. A name that already exists and that this run
// did not make is refused (false), like any other failure. Names are compared as the
// file system does, without regard to case.
bool create_directory(const wchar_t* path);

// Makes the missing directories above the file path, topmost first. True when the
// file's own directory was made by this run (or the path has no parent to make).
bool create_parent_directories(const wchar_t* file_path);
