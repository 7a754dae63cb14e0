#include "payload/attached_data_reader.h"

#include <cstdlib>
#include <cstring>

#include <zstd.h>

#include "base/fatal.h"
#include "payload/attached_data_format.h"
#include "payload/decode_thread.h"

namespace {

// The decoder and the compressed input: the writing thread's, or, once it decodes ahead, the
// decoding thread's alone.
ZSTD_DCtx* decoder = nullptr;
ZSTD_inBuffer compressed_input{};
// Set when the latest decoder call filled all of its output: the decoder may then hold back
// output that needs no further input.
bool output_filled = false;

// The window the reads take their bytes from: the writing thread's own, or the ring's window it
// holds. Writing thread only.
unsigned char* own_window = nullptr;
unsigned char* decode_window = nullptr;
std::uint64_t window_end = 0;
std::uint64_t window_position = 0;

// Decoding ahead: a ring of ring_windows windows between the decoding thread, which fills them
// in order, and the writing thread, which reads them in the same order. ring_first,
// ring_count, ring_closing and each window's length and outcome are guarded by
// decode_ring_lock (payload/decode_thread.h); a window's bytes belong to the decoding thread
// until it is counted, then to the writing thread until it is taken off the ring.
enum class window_outcome {
    more,     // the stream goes on after this window
    ended,    // the compressed input ends after this window
    damaged,  // decoding failed after this window's bytes (the failing call's output dropped)
};
constexpr int ring_windows = 8;
unsigned char* ring = nullptr;
std::size_t ring_length[ring_windows];
window_outcome ring_outcome[ring_windows];
int ring_first = 0;
int ring_count = 0;
bool ring_closing = false;
// Writing thread only: whether it reads from the ring, holds its first window, and that
// window's outcome.
bool decoding_ahead = false;
bool holding_window = false;
window_outcome held_outcome = window_outcome::more;

// The decoding thread waits in steps of this (a wake may come between a check and a wait on no
// system here, but a bounded step costs nothing either way).
constexpr unsigned ring_wait_step_ms = 1000;
// How long closing waits for the decoding thread to see ring_closing: it finishes at most the
// window it decodes.
constexpr unsigned decode_join_bound_ms = 5000;

// Decodes into out (capacity bytes) until it is full or the input ends: the bytes decoded, and
// what comes after them.
std::size_t decode_into(unsigned char* out, std::size_t capacity, window_outcome* outcome) {
    std::size_t filled = 0;
    *outcome = window_outcome::more;
    while (filled < capacity) {
        if (compressed_input.pos >= compressed_input.size && !output_filled) {
            *outcome = window_outcome::ended;
            break;
        }
        ZSTD_outBuffer window{out + filled, capacity - filled, 0};
        std::size_t result = ZSTD_decompressStream(decoder, &window, &compressed_input);
        if (ZSTD_isError(result)) {
            *outcome = window_outcome::damaged;
            break;
        }
        output_filled = window.pos == window.size;
        filled += window.pos;
    }
    return filled;
}

// The decoding thread: fills the ring's free windows in order until the input ends, the data
// is damaged, or the reader closes. It never ends the run itself: what it found reaches the
// writing thread in order, at the window where it found it.
void decode_windows() {
    lock_decode_ring();
    for (;;) {
        while (ring_count == ring_windows && !ring_closing) {
            wait_decode_ring(ring_event::room, ring_wait_step_ms);
        }
        if (ring_closing) break;
        const int slot = (ring_first + ring_count) % ring_windows;
        unlock_decode_ring();
        window_outcome outcome = window_outcome::more;
        std::size_t length =
            decode_into(ring + slot * decode_window_size, decode_window_size, &outcome);
        lock_decode_ring();
        ring_length[slot] = length;
        ring_outcome[slot] = outcome;
        ++ring_count;
        wake_decode_ring(ring_event::data);
        if (outcome != window_outcome::more) break;
    }
    unlock_decode_ring();
}

// The writing thread's next window from the ring: the one it held is given back first. Past
// the last window (the input ended, or the data is damaged there), fatal_decode_failed.
void take_next_window() {
    lock_decode_ring();
    if (holding_window) {
        if (held_outcome != window_outcome::more) {
            unlock_decode_ring();
            fatal_decode_failed();
        }
        ring_first = (ring_first + 1) % ring_windows;
        --ring_count;
        holding_window = false;
        wake_decode_ring(ring_event::room);
    }
    while (ring_count == 0) wait_decode_ring(ring_event::data, ring_wait_step_ms);
    decode_window = ring + ring_first * decode_window_size;
    window_end = ring_length[ring_first];
    held_outcome = ring_outcome[ring_first];
    holding_window = true;
    unlock_decode_ring();
    window_position = 0;
}

// Without a decoding thread: the next window decoded here, in one decoder call.
void decode_next_window() {
    if (compressed_input.pos >= compressed_input.size && !output_filled) {
        fatal_decode_failed();  // the record stream ended before the bytes asked for
    }
    ZSTD_outBuffer window{decode_window, decode_window_size, 0};
    std::size_t result = ZSTD_decompressStream(decoder, &window, &compressed_input);
    if (ZSTD_isError(result)) fatal_decode_failed();
    output_filled = window.pos == decode_window_size;
    window_end = window.pos;
    window_position = 0;
}

}  // namespace

void open_attached_data_at(const unsigned char* container, std::uint64_t length) {
    if (std::memcmp(container, attached_data_magic, attached_data_magic_size) != 0) {
        fatal_header_missing();
    }
    own_window = static_cast<unsigned char*>(std::malloc(decode_window_size));
    if (own_window == nullptr) fatal_out_of_memory();
    // Default parameters: windows up to 2^27 bytes, checksums verified, no dictionary.
    decoder = ZSTD_createDCtx();
    if (decoder == nullptr) fatal_out_of_memory();
    compressed_input.src = container + attached_data_magic_size;
    compressed_input.size = static_cast<std::size_t>(length);
    compressed_input.pos = 0;
    output_filled = false;
    decode_window = own_window;
    window_end = 0;
    window_position = 0;
    decoding_ahead = false;
    holding_window = false;
}

void decode_ahead() {
    if (decoder == nullptr || decoding_ahead ||
        compressed_input.size - compressed_input.pos < decode_ahead_min_bytes) {
        return;
    }
    ring = static_cast<unsigned char*>(std::malloc(ring_windows * decode_window_size));
    if (ring == nullptr) return;  // decoded here instead: slower, not wrong
    ring_first = ring_count = 0;
    ring_closing = false;
    if (!start_decode_thread(decode_windows)) {
        std::free(ring);
        ring = nullptr;
        return;
    }
    decoding_ahead = true;
}

void read_attached_data(void* destination, std::uint64_t count) {
    auto* out = static_cast<unsigned char*>(destination);
    while (count > 0) {
        if (window_position < window_end) {
            std::uint64_t k = window_end - window_position;
            if (k > count) k = count;
            std::memcpy(out, decode_window + window_position, static_cast<std::size_t>(k));
            out += k;
            window_position += k;
            count -= k;
        } else if (decoding_ahead) {
            take_next_window();
        } else {
            decode_next_window();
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
    if (decoding_ahead) {
        lock_decode_ring();
        ring_closing = true;
        wake_decode_ring(ring_event::room);
        unlock_decode_ring();
        decoding_ahead = false;
        if (!join_decode_thread(decode_join_bound_ms)) {
            // Still decoding (it never should be this long): what it uses stays allocated
            // for the rest of the process rather than freed under it.
            decoder = nullptr;
            ring = nullptr;
            own_window = nullptr;
            return;
        }
        std::free(ring);
        ring = nullptr;
    }
    ZSTD_freeDCtx(decoder);
    decoder = nullptr;
    std::free(own_window);
    own_window = nullptr;
    decode_window = nullptr;
}
