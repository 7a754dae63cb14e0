// The reader of the attached data: checks the "QOZ" magic and decodes the zstd
// frames that follow into the record stream, handed out in exact-size reads.
// The writing thread only (the main thread, or the run thread that stands for it); opened once,
// closed at most once. Decoding ahead (decode_ahead) adds a thread of the reader's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/attached_data_format.h"

// Opens the attached data of this executable (through its locator). The header must be "QOZ"
// (else fatal_header_missing, before any allocation); then the decode window and
// the decoder are allocated (failure: fatal_out_of_memory). Nothing is decoded yet.
void open_attached_data();

// For an executable packed as cached: its cache folder's name, "<name>-<id text>"
// (payload/attached_data_format.h), into out (capacity in units, terminator included), and
// true. False when the executable is not cached, or its locator's name is not valid.
bool read_cache_folder_name(wchar_t* out, std::size_t capacity);

// The locator's content id (cache_content_id_bytes bytes: zeros when not cached) into out.
void read_content_id(unsigned char* out);

// True when the locator marks record 0 as a program (locator_flag_program_entry): the run
// starts the unpacked executable instead of loading a main library.
bool entry_is_program();

// True when the locator asks for fatal reports in a message box (locator_flag_error_dialog).
bool error_dialog_requested();

// True when the locator asks for progress while unpacking (locator_flag_progress), and when
// the application closes it itself (locator_flag_progress_closed_by_app).
bool progress_requested();
bool progress_closed_by_app();

// The folder specs the packer wrote (--unpack-dir, --cache-dir; see
// payload/attached_data_format.h), copied into out (capacity at least folder_spec_field_units + 1
// units) and true; false, out empty, when the executable has none. A field without its
// terminator is copied whole, too long for folder_spec_refusal, which the caller applies.
enum class folder_spec { unpack_dir, cache_dir };
bool read_folder_spec(folder_spec which, wchar_t* out, std::size_t capacity);

// The same over a container in memory: the magic, then length bytes of compressed
// input. The container must outlive the reader.
void open_attached_data_at(const unsigned char* container, std::uint64_t length);

// From here on the stream is decoded ahead on a thread of its own (payload/decode_thread.h)
// into a ring of windows while the writing thread writes: for attached data of at least
// decode_ahead_min_bytes, when the ring can be allocated and the thread started (else nothing
// changes). The reads below stay as they are: the same bytes, the same fatal_decode_failed at
// the same place in the stream; the decoding thread ends nothing itself. Memory: ring_windows
// windows of decode_window_size (1 MiB). The writing thread only, once, after opening.
void decode_ahead();
inline constexpr std::uint64_t decode_ahead_min_bytes = 0;

// Fills destination with exactly the next count bytes of the record stream, or
// ends the run with fatal_decode_failed when they can't be produced.
void read_attached_data(void* destination, std::uint64_t count);

// The longest record name, terminator included.
inline constexpr std::size_t record_name_capacity = record_name_max_units + 1;

// Reads the next record's name (not its size or content) into out (record_name_capacity
// units) and returns true; at the end marker returns false with out empty. A name longer
// than record_name_max_units is an abnormal end; a stream that can't be decoded ends the run
// as read_attached_data does.
bool read_record_name(wchar_t* out);

// Ends the decoding thread (when there is one), then frees the decoder and the windows.
void close_attached_data();
