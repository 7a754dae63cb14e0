// The Linux writer of the shared record loop (payload/record_loop.h): every record of the
// attached data into a folder open as a descriptor, each folder made by mkdirat and each file
// created by openat(O_CREAT | O_EXCL | O_NOFOLLOW) relative to its folder's own descriptor,
// never through a link; and record 0's path for the child. Writing thread (the main thread).
#pragma once

#include <cstddef>

#include "linux/path_capacity.h"
#include "payload/record_loop.h"

// Every record of the open attached data into the folder open as folder_fd (its full path
// folder_path, for reports and record 0's path in entry_file_path); mode 0700 for a record with
// the execute mark, 0600 otherwise, 0700 for folders. Between chunks and records, once
// stop_requested() holds, the file is closed and it returns stopped (the caller cleans up).
// for_cache: each file is flushed (fsync) before its close, and a file that can't be made,
// written, flushed or closed returns failed (the reader still open) instead of a fatal
// report. A name that would leave the folder, damaged data, or (not for_cache) a file that
// can't be made or written is a fatal report (the clean-up removes the folder). done: the
// reader is closed at the end marker.
unpack_result unpack_records_into(int folder_fd, const char* folder_path, bool for_cache,
                                  bool (*stop_requested)());
extern char entry_file_path[linux_path_capacity];

// Child: record 0's full path in the folder at folder_path (out: linux_path_capacity bytes),
// read from the open attached data.
void read_entry_record_path(const char* folder_path, char* out);

// True when a record name (UTF-16 units, '\\' or '/' between parts) stays inside the folder:
// not empty, no leading separator, no empty, "." or ".." part; its UTF-8 form with '/'
// separators goes to out (capacity bytes). False too for an unpaired surrogate or no room.
bool record_name_to_relative_path(const wchar_t* name, char* out, std::size_t capacity);
