// The format of a cached folder's index, shared by both launchers (cache/cache_index.h on
// Windows, linux/cache_index.h on Linux write and check the same bytes). No system calls here.
//
// The index lists the folder's directories and files with each file's size, names the
// executable whose first start made the folder, and is tied to the attached data it was
// unpacked from: "TVC3", then entries up to the end of the file, each
//   kind (16 bits: 0 directory, 1 file, 2 maker, 3 content) | name length in units (16 bits) |
//   size (64 bits; 0 for a directory) | the name relative to the folder, backslashes, no
//   terminator. All little-endian.
// The first entry is the maker: the full path of the executable whose first start made the
// folder (on Windows its module file name; on Linux its path in UTF-16, a byte that is no part
// of a UTF-8 character kept as the unit 0xDC00 + byte), size 0. It tells products apart. Then
// one entry per directory and file, in the order of a walk (a directory before what it holds;
// the Linux walk lists record 0 and its folders first).
// The last is the content entry: the attached data's content id (the locator's 32 bytes, as 16
// units), and as its size the number of file entries before it. An index without it (cut
// short, or of the format before, "TVC2") never matches: the folder is unpacked again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/attached_data_format.h"

inline constexpr char cache_index_magic[4] = {'T', 'V', 'C', '3'};
// The format before (no content entry): never trusted, its folder is unpacked again; its maker
// is still read.
inline constexpr char cache_index_earlier_magic[4] = {'T', 'V', 'C', '2'};
inline constexpr std::uint16_t cache_entry_directory = 0;
inline constexpr std::uint16_t cache_entry_file = 1;
inline constexpr std::uint16_t cache_entry_maker = 2;
inline constexpr std::uint16_t cache_entry_content = 3;
inline constexpr std::size_t cache_entry_header_bytes = 12;
// The content entry's name: the content id's bytes as UTF-16 units.
inline constexpr std::size_t cache_content_id_units = cache_content_id_bytes / 2;

constexpr std::uint16_t cache_index_u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
constexpr std::uint64_t cache_index_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// An entry's header: kind, name length in units, size; little-endian.
constexpr void put_cache_entry_header(std::uint16_t kind, std::size_t units, std::uint64_t size,
                                      unsigned char (&out)[cache_entry_header_bytes]) {
    out[0] = static_cast<unsigned char>(kind);
    out[1] = static_cast<unsigned char>(kind >> 8);
    out[2] = static_cast<unsigned char>(units);
    out[3] = static_cast<unsigned char>(units >> 8);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(size >> (8 * i));
}
