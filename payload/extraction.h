// The Windows writer of the shared record loop (payload/record_loop.h): every record of the
// attached data onto disk in a folder the caller made new and private (parent role), or only
// the first record's path (child role).
#pragma once

#include <windows.h>

// Parent role: extracts every record into folder and closes the reader at the end marker;
// record 0's full path goes to main_library_path. Every folder below is made new, every file
// is created new and checked in its own place through its handle before it is written (a
// record written twice may empty only its own plain file); and between chunks and files, once
// a stop has begun (set_stop_check), the writer closes its file and parks for the stop to end
// the process. Written files are closed by the close pool (payload/close_pool.h) while the
// next ones are written; every file is closed, and every close seen to succeed, before
// unpack_records returns. A name that would leave the folder, or a file that can't be
// created, ends the run with fatal_open_failed on its full path (the folder, a backslash and
// the record's name); a failed write or close with fatal_unpack_failed. Writing thread.
void unpack_records(const wchar_t* folder);

// Child role: record 0's full path in folder into main_library_path, the reader still open;
// with no record at all it reads the end marker, closes the reader and leaves
// main_library_path empty. A name that would leave the folder is fatal_open_failed.
void read_entry_record(const wchar_t* folder);

// Closes the file that unpack_records was writing when the run ended (a fatal report in
// the middle of a record), so that the clean-up can remove it; nothing when none is open.
// Main thread only, from the clean-up at the end of the process.
void close_record_being_written();

// The parent role's extraction for a cached folder (cache/cached_run.h): every record into
// folder as above, and every file flushed to the disk and closed before it returns (by the
// pool, while the next files are written). Returns false instead of a fatal report when a
// file can't be created, written, flushed or closed (no room, no rights); the reader is then
// still open, and the caller closes it. Damaged attached data and a name that would leave the
// folder end the run as above. Writing thread.
bool unpack_records_for_cache(const wchar_t* folder);

// The stop that watches this run (supervise/stop.h, a layer above): has_begun tells the writer,
// between chunks and files, that a stop has begun; park then takes the handle the writer
// holds (or INVALID_HANDLE_VALUE), closes it and never returns. Main thread, once, before
// anything is unpacked; without it no stop interrupts the writer.
void set_stop_check(bool (*has_begun)(), void (*park)(HANDLE held));

// True when name stays inside the directory it is joined to: not empty, no drive
// or stream colon, no leading separator, no empty, "." or ".." component, no
// component that names a device (payload/device_names.h), with "\" and "/"
// both taken as separators.
bool record_name_is_contained(const wchar_t* name);
