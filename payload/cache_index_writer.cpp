/*
 * Gathers the index's bytes in one static chunk and hands them to the caller's write function in
 * order. begin_cache_index must come first, since it sets that function and clears the failure
 * flag. A failure sticks: later puts write nothing, so checking the result of finish_cache_index
 * is enough.
 */
#include "payload/cache_index_writer.h"

#include <cstring>

namespace {

// The index being written, a chunk at a time. Writing thread only.
bool (*index_write)(const unsigned char*, std::size_t) = nullptr;
unsigned char index_chunk[32768];
std::size_t index_chunk_used = 0;
bool index_write_failed = false;

}  // namespace

void begin_cache_index(bool (*write)(const unsigned char* bytes, std::size_t count)) {
    index_write = write;
    index_chunk_used = 0;
    index_write_failed = false;
}

void put_cache_index_bytes(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0 && !index_write_failed) {
        // A full chunk goes out only when another byte needs room, so an index of exactly 32768
        // bytes is written by finish_cache_index alone.
        if (index_chunk_used == sizeof index_chunk) {
            if (!index_write(index_chunk, sizeof index_chunk)) index_write_failed = true;
            index_chunk_used = 0;
        }
        std::size_t n = sizeof index_chunk - index_chunk_used;
        if (n > count) n = count;
        std::memcpy(index_chunk + index_chunk_used, p, n);
        index_chunk_used += n;
        p += n;
        count -= n;
    }
}

void put_cache_index_header(std::uint16_t kind, std::size_t units, std::uint64_t size) {
    // The header stores the length in 16 bits: 0x10000 units would be stored as 0, and the name
    // would be read as further entries.
    if (units > 0xFFFF) {
        index_write_failed = true;
        return;
    }
    unsigned char header[cache_entry_header_bytes];
    put_cache_entry_header(kind, units, size, header);
    put_cache_index_bytes(header, sizeof header);
}

void fail_cache_index() { index_write_failed = true; }

bool cache_index_intact() { return !index_write_failed; }

bool finish_cache_index() {
    // After a failure the chunk is dropped unwritten.
    if (!index_write_failed && index_chunk_used > 0 && !index_write(index_chunk, index_chunk_used))
        index_write_failed = true;
    index_chunk_used = 0;
    return !index_write_failed;
}
