// The writing of a cached folder's index (payload/cache_index_format.h), shared by both
// launchers: entries gathered into a chunk, handed to the system's write whenever it fills and
// at the end. One index at a time; the writing thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/cache_index_format.h"

// Starts an index whose bytes go to write (false: they could not all be written).
void begin_cache_index(bool (*write)(const unsigned char* bytes, std::size_t count));

void put_cache_index_bytes(const void* bytes, std::size_t count);

// One entry: its header, then its name's units (UTF-16, little-endian). A name past 0xFFFF
// units fails the index.
void put_cache_index_header(std::uint16_t kind, std::size_t units, std::uint64_t size);
template <typename unit>
void put_cache_index_entry(std::uint16_t kind, const unit* name, std::size_t units,
                           std::uint64_t size) {
    put_cache_index_header(kind, units, size);
    for (std::size_t i = 0; i < units; ++i) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(name[i]),
                                        static_cast<unsigned char>(name[i] >> 8)};
        put_cache_index_bytes(bytes, 2);
    }
}

// Fails the index (something it must list can't be told).
void fail_cache_index();

// False once a write or an entry has failed.
bool cache_index_intact();

// Writes what the chunk still holds; true when every byte of the index was written.
bool finish_cache_index();
