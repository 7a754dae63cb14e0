// Reference (a), decode only: the attached data decoded to nowhere.
//   bench_ref_decode.exe records   the launcher's reader walks the records and reads
//                                  every content in 32 KiB pieces (default)
//   bench_ref_decode.exe raw       ZSTD_decompressStream alone into a 128 KiB window
// Logs ref_main, ref_unpacked, decoded_bytes and its peak memory.
#include <windows.h>

#include <zstd.h>

#include <cstdint>
#include <cwchar>

#include "bench/reference_common.h"

// The launcher's locator (payload/attached_data_image.cpp) and the start of this image.
extern "C" const volatile attached_data_locator torvel_attached_data_locator;
extern "C" const unsigned char __ImageBase[];

namespace {

unsigned char window[decode_window_size];
unsigned char chunk[write_chunk_size];
wchar_t name[record_name_max_units + 1];

std::uint64_t decode_raw() {
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    ZSTD_inBuffer input{
        __ImageBase + torvel_attached_data_locator.data_rva + attached_data_magic_size,
        static_cast<std::size_t>(torvel_attached_data_locator.data_length), 0};
    std::uint64_t total = 0;
    for (;;) {
        ZSTD_outBuffer output{window, sizeof window, 0};
        std::size_t result = ZSTD_decompressStream(decoder, &output, &input);
        if (ZSTD_isError(result)) ExitProcess(2);
        total += output.pos;
        if (input.pos == input.size && output.pos < output.size) break;
    }
    ZSTD_freeDCtx(decoder);
    return total;
}

std::uint64_t decode_records() {
    open_attached_data();
    std::uint64_t total = 0;
    while (reference::read_name(name)) {
        std::uint64_t size = reference::read_size();
        total += size;
        while (size > 0) {
            std::uint64_t piece = size < write_chunk_size ? size : write_chunk_size;
            read_attached_data(chunk, piece);
            size -= piece;
        }
    }
    close_attached_data();
    return total;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    bench::log_lines log;
    log.add("ref_main", bench::now_us());
    bool raw = __argc > 1 && std::wcscmp(__wargv[1], L"raw") == 0;
    std::uint64_t total = raw ? decode_raw() : decode_records();
    log.add("ref_unpacked", bench::now_us());
    log.add("decoded_bytes", total);
    log.add_memory("self", GetCurrentProcess());
    log.flush();
    return 0;
}
