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

// The locator: a record in the launcher image's read-only data through which the launcher
// reaches its attached data. The launcher image is built with the tag and zeros; the packer
// copies that image, appends the attached data as a section of its own, the last of the image
// ("QOZ", then the compressed input), and writes the section's RVA and the length into the
// locator. The launcher reads the data at its image base plus that RVA, nothing else: it
// never looks for the data in its file.
//   offset  0: the 16 bytes of attached_data_locator_tag (found once in the image by the packer)
//   offset 16: RVA of the attached data, unsigned 64-bit little-endian (0: nothing attached)
//   offset 24: length of the compressed input (without the magic), unsigned 64-bit little-endian
inline constexpr char attached_data_locator_tag[16] = {'T', 'O', 'R', 'V', 'E', 'L', '-', 'L',
                                                       'O', 'C', 'A', 'T', 'O', 'R', '-', '1'};
struct attached_data_locator {
    char tag[16];
    std::uint64_t data_rva;
    std::uint64_t data_length;
};
static_assert(sizeof(attached_data_locator) == 32, "the locator has no padding");
// The locator as the launcher image is built: the tag, nothing attached.
constexpr attached_data_locator empty_attached_data_locator() {
    attached_data_locator locator{};
    for (std::size_t i = 0; i < sizeof locator.tag; ++i) locator.tag[i] = attached_data_locator_tag[i];
    return locator;
}
inline constexpr std::size_t attached_data_locator_rva_offset = 16;
inline constexpr std::size_t attached_data_locator_length_offset = 24;

// The name of the section that holds the attached data (8 bytes, zero-padded).
inline constexpr char attached_data_section_name[8] = {'.', 't', 'o', 'r', 'v', 'e', 'l', 0};
