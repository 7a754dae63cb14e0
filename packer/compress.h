// Compression of the record stream into one zstd frame.
//
// The frame's window is the smallest power of two that holds the whole record stream,
// between 2^10 and 2^27 bytes, so that the launcher's decoder allocates no more than the
// data needs and never more than its 128 MiB limit. The content size is pledged (it is known
// from the listing) and the content checksum is on. For streams up to 2^27 bytes libzstd
// then writes a single-segment frame, whose window is exactly the content size.
//
// Compression always runs in libzstd's multithreaded mode (nbWorkers >= 1) with a job size
// that depends only on the window: the output then depends on the level and the input alone,
// never on the number of threads. (libzstd's single-threaded mode, nbWorkers = 0, makes a
// different frame, which is why it is not used.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "packer/output_file.h"
#include "packer/record_writer.h"

namespace torvel {

// Default level, chosen from measurements on a mixed corpus of Windows binaries: see the
// comment at its definition in compress.cpp.
extern const int default_compression_level;

struct compress_settings {
  int level = default_compression_level;
  unsigned threads = 1;  // libzstd workers, at least 1
};

// log2 of the frame window for a record stream of this many bytes.
unsigned window_log_for(std::uint64_t stream_size);

// Bytes per compression job for a window (what lets several threads work at once).
std::uint64_t job_size_for(unsigned window_log);

// A byte_sink that compresses into `out`, appending. `stream_size` is pledged: exactly that
// many bytes must be written before finish(). `progress` is called with the input bytes
// taken so far.
class zstd_compressor final : public byte_sink {
 public:
  zstd_compressor(const compress_settings& settings, std::uint64_t stream_size, output_file& out,
                  std::function<void(std::uint64_t)> progress = {});
  ~zstd_compressor() override;
  zstd_compressor(const zstd_compressor&) = delete;
  zstd_compressor& operator=(const zstd_compressor&) = delete;

  void write(std::span<const std::byte> data) override;
  // Ends the frame and returns the number of compressed bytes written.
  std::uint64_t finish();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace torvel
