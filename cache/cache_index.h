// The index of a cached folder (cache/cache_folder.h): its format, its writing and its
// checks. Main thread only (the check of a large index takes one helper thread, which ends
// before the check returns); the buffers are private to cache_index.cpp.
//
// Its format: payload/cache_index_format.h.
#pragma once

#include <cstddef>

#include <windows.h>

// The largest index that is read; a larger one counts as damage.
inline constexpr std::size_t cache_index_size_limit = 64u << 20;

// The index's file name in its folder (cache_index_name, payload/attached_data_format.h).
const wchar_t* cache_index_file_name();

// Writes the index of the folder at folder_path, made by this run a moment ago, last of all,
// and flushes it; the maker is this executable. The index never lists itself. False when an
// entry is a link (something else put it there), a path is too long, the walk does not list
// everything, or writing fails.
bool write_cache_index(const wchar_t* folder_path);

// True when the index open in index (at its start) is of this format, within
// cache_index_size_limit, ends with the content entry of this executable's attached data and
// the count of the files it lists, and every entry matches the folder at folder_path: there, of
// its kind, no link (a reparse point), a file of its size.
bool read_and_check_index(HANDLE index, const wchar_t* folder_path);

// True when the index of the folder held by folder (opened relative to that handle, never by a
// path, so that it is the held folder's whatever its path leads to meanwhile) names this
// executable (its module file name, compared without regard to case) as the one whose first
// start made it: the same product. A product is told apart by where its executable is: an
// upgrade in place (a newer build at the same path) removes the older build's folder; products
// elsewhere that share a cache name never touch each other's folders. False when the index
// can't be read.
bool folder_made_here(HANDLE folder);
