#include "packer/compress.h"

#include <zstd.h>

#include <string>
#include <vector>

#include "packer/errors.h"
#include "payload/attached_data_format.h"

namespace torvel {

const int default_compression_level = 19;

namespace {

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

std::uint64_t job_size_for(unsigned window_log) {
  (void)window_log;
  return 0;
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

zstd_compressor::zstd_compressor(const compress_settings& settings, std::uint64_t stream_size,
                                 output_file& out, std::function<void(std::uint64_t)> progress)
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
  while (state_->pump(input, ZSTD_e_end) != 0) {
  }
  return state_->produced;
}

}  // namespace torvel
