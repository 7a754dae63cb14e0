#include "payload/record_loop.h"

#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"

namespace {

// The current record's name, and the chunk being written. Writing thread only.
wchar_t record_name[record_name_capacity];
unsigned char record_chunk[write_chunk_size];

// One record's content, chunk by chunk, with a stop seen between two chunks.
unpack_result write_content(record_file file, std::uint64_t size) {
    while (size > 0) {
        if (stop_has_begun_for_writer()) {
            yield_to_stop(file);
            return unpack_result::stopped;
        }
        std::size_t count =
            size < write_chunk_size ? static_cast<std::size_t>(size) : write_chunk_size;
        read_attached_data(record_chunk, count);
        if (!write_record_chunk(file, record_chunk, count)) return unpack_result::failed;
        size -= count;
    }
    return finish_record_file(file) ? unpack_result::done : unpack_result::failed;
}

}  // namespace

unpack_result unpack_all_records() {
    decode_ahead();  // large attached data: decoded on a thread of its own meanwhile
    for (bool first = true; read_record_name(record_name); first = false) {
        place_record(record_name, first);
        std::uint64_t field = 0;
        read_attached_data(&field, record_size_field_bytes);  // little-endian, as both machines
        if (stop_has_begun_for_writer()) {
            yield_to_stop(no_record_file);
            return unpack_result::stopped;
        }
        record_file file = create_record_file((field & record_size_executable_bit) != 0);
        if (file == no_record_file) return unpack_result::failed;
        unpack_result written = write_content(file, field & record_size_mask);
        if (written != unpack_result::done) return written;
    }
    close_attached_data();
    return unpack_result::done;
}
