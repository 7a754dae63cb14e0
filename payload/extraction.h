// The record loop: every record of the attached data onto disk under the target
// directory (parent role), or only the first record's path (child role).
#pragma once

#include <cstddef>

enum class launcher_role { parent, child };

// Parent role: makes the target directory new and private at the first record to write
// (payload/directories.h; a name that is taken ends the run with
// fatal_target_directory_failed) and sets unpacking_started, then extracts every record
// and closes the reader at the end marker. Every folder below is made new, every file is
// created new and checked in its own place through its handle before it is written (a
// record written twice may empty only its own plain file); and between chunks, once a stop
// has begun (stop_requested), the writer closes its file and waits for the stop to end
// the process. Child role: returns as soon as main_library_path holds the first
// record's full path, the reader still open; with no record at all it reads the
// end marker, closes the reader and returns with main_library_path empty.
// A name that would leave the target directory, or a file that can't be created,
// ends the run with fatal_open_failed on its full path (the target directory, a
// backslash and the record's name); a failed write with fatal_unpack_failed.
void unpack_records(launcher_role role);

// Closes the file that unpack_records was writing when the run ended (a fatal report in
// the middle of a record), so that the clean-up can remove it; nothing when none is open.
// Main thread only, from the clean-up at the end of the process.
void close_record_being_written();

// The parent role's extraction for a cached folder (cache/cached_run.h): every record as
// above, and every file flushed to the disk and closed before it returns (on a second
// thread, while the next files are written). Returns false instead of a
// fatal report when a file can't be created, written or flushed (no room, no rights); the
// reader is then still open, and the caller closes it. Damaged attached data and a name
// that would leave the target directory end the run as above.
bool unpack_records_for_cache();

// True when name stays inside the directory it is joined to: not empty, no drive
// or stream colon, no leading separator, no empty, "." or ".." component, no
// component that names a device (payload/device_names.h), with "\" and "/"
// both taken as separators.
bool record_name_is_contained(const wchar_t* name);
