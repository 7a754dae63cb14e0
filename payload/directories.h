// Directory creation with a cache of directories known to exist. Main thread only,
// parent role only.
#pragma once

#include <cstddef>

inline constexpr std::size_t directory_cache_capacity = 1024;

// True when the directory exists afterwards or is taken to exist: it is in the
// cache, it is a drive designator such as "C:", CreateDirectoryW made it, or the
// system says it already exists (which it also says for a file of that name).
// The first call seeds the cache with the user's profile folder ("{HOME}"); when
// that can't be expanded the run ends with fatal_spec_failed.
bool create_directory(const wchar_t* path);

// Makes the missing directories above the file path, topmost first. True when the
// file's own directory exists afterwards (or the path has no parent to make).
bool create_parent_directories(const wchar_t* file_path);
