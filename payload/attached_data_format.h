// The layout of the attached data, shared by the launcher, the packer and the tests.
// No <windows.h> here: the packer is a host program.
//
// Container, in the launcher's read-only data:
//   "QOZ" (3 bytes) | compressed input (attached_data_length bytes: zstd frames,
//                                       optionally followed by trailing bytes)
// Decoded record stream:
//   { name: n >= 1 UTF-16LE units, none zero, then one zero unit
//     size: unsigned 64-bit little-endian
//     content: size bytes } ...
//   end marker: a single zero unit (an empty name, no size field)
// Record 0 is the main library. Names are relative to the target directory and
// use backslash separators.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char attached_data_magic[3] = {'Q', 'O', 'Z'};
inline constexpr std::size_t attached_data_magic_size = 3;

// Bytes of one name unit and of the size field in the record stream.
inline constexpr std::size_t record_name_unit_bytes = 2;
inline constexpr std::size_t record_size_field_bytes = 8;

// A name holds at most this many UTF-16 units (the name buffer adds a terminator).
inline constexpr std::size_t record_name_max_units = 1023;
// The joined path (target directory, backslash, name) holds at most this many units.
inline constexpr std::size_t record_path_max_units = 4095;

// The decoder accepts frames whose window is at most 2^27 bytes (zstd's default limit).
inline constexpr unsigned frame_window_log_max = 27;

// The launcher's output window per decoder call and its write chunk.
inline constexpr std::size_t decode_window_size = 131072;
inline constexpr std::size_t write_chunk_size = 32768;

// Linker symbols through which the packer hands the data to the launcher:
//   extern "C" const unsigned char torvel_attached_data[];   // magic, then compressed input
//   extern "C" const std::uint64_t torvel_attached_data_length; // compressed input only
#define TORVEL_ATTACHED_DATA_SYMBOL "torvel_attached_data"
#define TORVEL_ATTACHED_DATA_LENGTH_SYMBOL "torvel_attached_data_length"

// Locator that the packer places in the same section right after the length value, so that
// the data can be found in a stripped executable (no symbols left):
//   section start:  "QOZ" | compressed input (L bytes) | zero padding to a multiple of 8
//   offset P:       L as unsigned 64-bit little-endian (torvel_attached_data_length)
//   offset P + 8:   P as unsigned 64-bit little-endian
//   offset P + 16:  the 8 bytes of attached_data_footer_tag
// P = (3 + L) rounded up to a multiple of 8. The launcher does not read the locator.
inline constexpr char attached_data_footer_tag[8] = {'T', 'O', 'R', 'V', 'E', 'L', 'A', 'D'};
inline constexpr std::size_t attached_data_footer_size = 16;
