// The index of a cached folder (cache/cache_folder.h): its format, its writing and its
// checks. Main thread only (the check of a large index takes one helper thread, which ends
// before the check returns); the buffers are private to cache_index.cpp.
//
// The index lists the folder's directories and files with each file's size, names the
// executable whose first start made the folder, and is tied to the attached data it was
// unpacked from: "TVC3", then entries up to the end of the file, each
//   kind (16 bits: 0 directory, 1 file, 2 maker, 3 content) | name length in units (16 bits) |
//   size (64 bits; 0 for a directory) | the name relative to the folder, backslashes, no
//   terminator. All little-endian.
// The first entry is the maker: the full path of the executable whose first start made the
// folder (its module file name), size 0. It tells products apart (folder_made_here). Then one
// entry per directory and file, in the order of a walk (a directory before what it holds).
// The last is the content entry: the attached data's content id (the locator's 32 bytes, as 16
// units), and as its size the number of file entries before it. An index without it (cut
// short, or of the format before, "TVC2") never matches: the folder is unpacked again.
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
