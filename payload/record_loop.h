// The record loop both launchers share: every record of the open attached data, in order, from
// the reader to the system's writer. The loop owns the order of the steps and what every system
// does alike (a record's name, its size and execute mark, its content in chunks, the checks for
// a stop between them, the end marker); the writer owns the files: each system defines the
// functions below once (payload/extraction.cpp on Windows, linux/record_files.cpp on Linux).
// Writing thread only (the main thread, or the run thread that stands for it).
#pragma once

#include <cstddef>
#include <cstdint>

// A file the writer made: a handle on Windows, a descriptor on Linux.
using record_file = std::intptr_t;
inline constexpr record_file no_record_file = -1;

enum class unpack_result {
    done,     // every record written, the reader closed at the end marker
    stopped,  // a stop began: the writer gave up what it held (yield_to_stop); nothing more
    failed,   // a file could not be made, written or handed over, in a use that allows it
              // (a cached folder); the reader is still open and the caller closes it
};

// Reads records until the end marker and hands each to the writer. Damaged data ends the run as
// read_attached_data does; a name that would leave the folder ends it in place_record.
unpack_result unpack_all_records();

// ---- Each system's writer ----

// The record named name ('\\' or '/' between parts) in the folder being filled: the system's
// name rule, then its path. first: record 0, the entry. A name that would leave the folder, or
// a path past its capacity, is a fatal report on that path.
void place_record(const wchar_t* name, bool first);

// The placed record's file, made new (with an execute mark for the owner where the system keeps
// one), or no_record_file when it can't be made and the use allows a failure (else a fatal
// report).
record_file create_record_file(bool executable);

// Writes count bytes at the file's end; false (the file closed) when the use allows a failure.
bool write_record_chunk(record_file file, const unsigned char* data, std::size_t count);

// The whole record is written: the file is closed or handed to whoever closes it. False when
// this close, or an earlier one, failed and the use allows a failure.
bool finish_record_file(record_file file);

// Whether a stop has begun; once it has, the writer gives up file (or no_record_file): closes
// it and writes nothing more. On a system where the stop's own thread ends the process this
// never returns.
bool stop_has_begun_for_writer();
void yield_to_stop(record_file file);
