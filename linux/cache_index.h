// The index of a Linux cached folder (linux/cache_folder.h): written last into a folder this
// run unpacked, and checked at every warm start. Main thread only; the buffers are private to
// cache_index.cpp.
//
// The same bytes as a Windows cached folder's index (cache/cache_index.h): "TVC3", then entries
//   kind (16 bits: 0 directory, 1 file, 2 maker, 3 content) | name length in units (16 bits) |
//   size (64 bits; 0 for a directory) | the name, UTF-16LE units, no terminator.
// The maker first, then every directory and file in the order of a walk (a directory before
// what it holds), names relative to the folder with '\' between parts (the record names'
// form), then the content entry: the attached data's content id as 16 units and, as its size,
// the number of files listed. On Linux the maker is this executable's path (/proc/self/exe),
// its UTF-8 bytes as UTF-16 units, each byte that is no part of a UTF-8 character as the unit
// 0xDC00 + byte, so any path the system gives is kept exactly. A Linux index lists record 0
// (the main library or program) as its first file, after the folders that hold it, so that a
// warm start finds it without decoding the attached data (the Windows reader takes entries in
// any order).
#pragma once

#include <cstddef>

// The largest index that is read; a larger one counts as damage.
inline constexpr std::size_t linux_cache_index_size_limit = 64u << 20;

// Writes the index into the folder open as folder (made and filled by this run a moment ago),
// from a walk by descriptor, and flushes it (fsync). The index is made new (O_EXCL), never
// listed itself. False when an entry is no plain file or folder (a link: something else put it
// there), a name is no UTF-8 record name, a folder is on another file system, the walk can't be
// read, or writing fails.
// main_relative: record 0's path in the folder ('/' separators), listed first.
bool write_linux_cache_index(int folder, const char* main_relative);

// True when the index in the folder open as folder is a plain file within the size limit, of
// this format, made for this executable's attached data (the content entry with its id and
// the count of files before it), and every entry matches the folder: there, of its kind, no
// link, a file of its size. Its first file (record 0) goes to main_relative (linux_path_capacity
// bytes, '/' separators).
bool linux_cache_index_matches(int folder, char* main_relative);

// True when the index in the folder open as folder names this executable as its maker: the
// same product (an old build of it may be removed). False when it can't be read.
bool linux_cache_folder_made_here(int folder);
