#include "packer/compress.h"

#include <zstd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "packer/errors.h"
#include "payload/attached_data_format.h"

namespace torvel {

// Level 9. Measured on a 397 MiB tree of Windows binaries (MinGW-w64 static libraries and
// Wine's x86-64 DLLs, 1164 files), window 2^27, one libzstd job (one core):
//   level   3: 17.8% of the input,   2.1 s      level 12: 14.4%,  16 s
//   level   6: 20.4%,                4.5 s      level 15: 14.4%,  39 s
//   level   9: 14.7%,                5.6 s      level 19: 12.0%, 145 s
// Level 9 is the knee: 17% smaller than level 3 for a few seconds more, while levels 12 and
// 15 gain nothing on such data and level 19 saves another 18% at 26 times the time. Packing
// is part of every build, so the default stays fast; --level 19 suits release builds.
// Long-distance matching and a whole-window overlap were measured as well (docs/benchmark-history.md,
// "Compression: long-distance matching and overlap"): under 1% smaller at level 9, 25% slower at level 19; neither is
// used.
const int default_compression_level = 9;

namespace {

// Each job starts with the last window/8 bytes of the data before it as history.
constexpr int overlap_log = 6;

void check(std::size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw io_error(std::string("compression failed (") + what + "): " + ZSTD_getErrorName(result));
  }
}

}  // namespace

unsigned window_log_for(std::uint64_t stream_size) {
  unsigned log = 10;  // ZSTD_WINDOWLOG_MIN
  while (log < frame_window_log_max && (std::uint64_t{1} << log) < stream_size) ++log;
  return log;
}

// libzstd's own job size is four windows, so with a window sized to the whole stream there
// would be a single job: no parallel work, and the whole stream buffered in memory before
// compression starts. Jobs of a quarter window (512 KiB to 32 MiB) keep several threads busy
// and the memory bounded; each job sees the previous window/8 bytes (overlap_log), which cost
// under 0.1% of ratio on the measured corpus.
std::uint64_t job_size_for(unsigned window_log) {
  const std::uint64_t quarter = (std::uint64_t{1} << window_log) / 4;
  return std::clamp<std::uint64_t>(quarter, 512 * 1024, 32 * 1024 * 1024);
}

struct zstd_compressor::state {
  ZSTD_CCtx* cctx = nullptr;
  output_file* out = nullptr;
  std::vector<std::byte> buffer;
  std::uint64_t expected = 0;
  std::uint64_t taken = 0;
  std::uint64_t produced = 0;
  std::function<void(std::uint64_t)> progress;

  ~state() { ZSTD_freeCCtx(cctx); }

  // Runs the compressor over `input` with `mode`; returns libzstd's "bytes left to flush".
  std::size_t pump(ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx, &output, &input, mode);
    check(left, "stream");
    if (output.pos > 0) {
      out->write({buffer.data(), output.pos});
      produced += output.pos;
    }
    return left;
  }
};

zstd_compressor::zstd_compressor(const compress_settings& settings, std::uint64_t stream_size, output_file& out,
                                 std::function<void(std::uint64_t)> progress)
    : state_(std::make_unique<state>()) {
  state_->cctx = ZSTD_createCCtx();
  if (!state_->cctx) throw io_error("compression failed: out of memory");
  state_->out = &out;
  state_->buffer.resize(ZSTD_CStreamOutSize());
  state_->expected = stream_size;
  state_->progress = std::move(progress);
  const unsigned window_log = window_log_for(stream_size);
  auto* c = state_->cctx;
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, settings.level), "level");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(window_log)), "window");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "checksum");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "content size");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, static_cast<int>(settings.threads < 1 ? 1 : settings.threads)),
        "threads (is libzstd built without multithreading?)");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, static_cast<int>(job_size_for(window_log))), "job size");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, overlap_log), "overlap");
  check(ZSTD_CCtx_setPledgedSrcSize(c, stream_size), "pledged size");
}

zstd_compressor::~zstd_compressor() = default;

void zstd_compressor::write(std::span<const std::byte> data) {
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  while (input.pos < input.size) state_->pump(input, ZSTD_e_continue);
  state_->taken += data.size();
  if (state_->progress) state_->progress(state_->taken);
}

std::uint64_t zstd_compressor::finish() {
  if (state_->taken != state_->expected) {
    throw io_error("compression failed: " + std::to_string(state_->taken) + " bytes came in, " +
                   std::to_string(state_->expected) + " were announced");
  }
  ZSTD_inBuffer input{nullptr, 0, 0};
  // The progress callback also runs between flushes: the workers may still compress for a
  // long time after the last input, and the callback is where an interruption is noticed.
  while (state_->pump(input, ZSTD_e_end) != 0) {
    if (state_->progress) state_->progress(state_->taken);
  }
  return state_->produced;
}

}  // namespace torvel
