#include "payload/attached_data_reader.h"

#include <cstdlib>
#include <cstring>

#include <zstd.h>

#include "base/fatal.h"
#include "payload/attached_data_format.h"

namespace {

ZSTD_DCtx* decoder = nullptr;
ZSTD_inBuffer compressed_input{};
unsigned char* decode_window = nullptr;
std::uint64_t window_end = 0;
std::uint64_t window_position = 0;

}  // namespace

void open_attached_data_at(const unsigned char* container, std::uint64_t length) {
    if (std::memcmp(container, attached_data_magic, attached_data_magic_size) != 0) {
        fatal_header_missing();
    }
    decode_window = static_cast<unsigned char*>(std::malloc(decode_window_size));
    if (decode_window == nullptr) fatal_out_of_memory();
    // Default parameters: windows up to 2^27 bytes, checksums verified, no dictionary.
    decoder = ZSTD_createDCtx();
    if (decoder == nullptr) fatal_out_of_memory();
    compressed_input.src = container + attached_data_magic_size;
    compressed_input.size = static_cast<std::size_t>(length);
    compressed_input.pos = 0;
    window_end = 0;
    window_position = 0;
}

void read_attached_data(void* destination, std::uint64_t count) {
    auto* out = static_cast<unsigned char*>(destination);
    // Set when the latest decoder call of this read filled the whole window: the
    // decoder may then hold back output that needs no further input.
    bool window_filled = false;
    while (count > 0) {
        if (window_position < window_end) {
            std::uint64_t k = window_end - window_position;
            if (k > count) k = count;
            std::memcpy(out, decode_window + window_position, static_cast<std::size_t>(k));
            out += k;
            window_position += k;
            count -= k;
        } else if (compressed_input.pos < compressed_input.size || window_filled) {
            ZSTD_outBuffer window{decode_window, decode_window_size, 0};
            std::size_t result = ZSTD_decompressStream(decoder, &window, &compressed_input);
            window_filled = window.pos == decode_window_size;
            if (ZSTD_isError(result)) fatal_decode_failed();
            window_end = window.pos;
            window_position = 0;
        } else {
            fatal_decode_failed();  // the record stream ended before the bytes asked for
        }
    }
}

bool read_record_name(wchar_t* out) {
    std::size_t length = 0;
    for (;;) {
        std::uint16_t unit = 0;
        read_attached_data(&unit, record_name_unit_bytes);
        if (unit == 0) break;
        if (length >= record_name_max_units) abnormal_end();
        out[length++] = static_cast<wchar_t>(unit);
    }
    out[length] = L'\0';
    return length > 0;
}

void close_attached_data() {
    ZSTD_freeDCtx(decoder);
    decoder = nullptr;
    std::free(decode_window);
    decode_window = nullptr;
}
