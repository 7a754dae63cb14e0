#include "packer/pack.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>

#include "packer/coff_object.h"
#include "packer/errors.h"
#include "packer/interrupt.h"
#include "packer/link.h"
#include "packer/pe_check.h"
#include "packer/progress.h"
#include "packer/record_writer.h"
#include "payload/attached_data_format.h"

namespace torvel {
namespace fs = std::filesystem;

namespace {

// Copies an attached-data file into `out` unchanged.
std::uint64_t copy_file_into(const fs::path& source, output_file& out) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw io_error("cannot read '" + source.string() + "': " + errno_text(errno));
  constexpr std::size_t chunk = 1 << 20;
  auto buffer = std::make_unique<char[]>(chunk);
  std::uint64_t total = 0;
  while (in) {
    in.read(buffer.get(), chunk);
    const auto n = static_cast<std::size_t>(in.gcount());
    out.write({reinterpret_cast<const std::byte*>(buffer.get()), n});
    total += n;
  }
  if (in.bad()) throw io_error("cannot read '" + source.string() + "'");
  return total;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

std::uint64_t write_attached_data(const std::vector<input_record>& records, const compress_settings& settings,
                                  output_file& out, const std::function<void(std::uint64_t)>& progress) {
  out.write(std::as_bytes(std::span(attached_data_magic)));
  zstd_compressor compressor(settings, record_stream_size(records), out, progress);
  write_record_stream(records, compressor);
  return attached_data_magic_size + compressor.finish();
}

pack_result pack(const pack_options& options, const warning_sink& warn) {
  const auto start = std::chrono::steady_clock::now();
  pack_result result;

  if (options.link_payload) {
    const auto inputs = read_link_inputs(options.launcher_dir);
    staging_directory staging(options.output);
    const auto object_path = staging.file("attached_data.o");
    output_file object(object_path);
    write_attached_data_object(object, [&](output_file& out) {
      result.attached_bytes = copy_file_into(*options.link_payload, out);
      return result.attached_bytes;
    });
    object.close();
    const auto linked = staging.file("linked.exe");
    run_linker(inputs, object_path, linked);
    result.output_bytes = file_size_or_zero(linked);
    staging.commit(linked);
  } else {
    const auto records = collect_records(options.main, options.adds, options.allow_duplicates, warn);
    check_main_library(records.front().source);
    std::optional<link_inputs> inputs;
    if (!options.payload_only) inputs = read_link_inputs(options.launcher_dir);  // fail before the long part

    result.records = records.size();
    result.stream_bytes = record_stream_size(records);
    for (const auto& r : records) result.input_bytes += r.size;
    progress_meter meter(result.stream_bytes, options.progress);
    auto on_progress = [&](std::uint64_t done) {
      throw_if_interrupted();
      meter.update(done);
    };

    staging_directory staging(options.output);
    if (options.payload_only) {
      const auto payload = staging.file("attached_data.qoz");
      output_file out(payload);
      result.attached_bytes = write_attached_data(records, options.compression, out, on_progress);
      out.close();
      meter.finish();
      result.output_bytes = result.attached_bytes;
      staging.commit(payload);
    } else {
      const auto object_path = staging.file("attached_data.o");
      output_file object(object_path);
      write_attached_data_object(object, [&](output_file& out) {
        result.attached_bytes = write_attached_data(records, options.compression, out, on_progress);
        return result.attached_bytes;
      });
      object.close();
      meter.finish();
      throw_if_interrupted();
      const auto linked = staging.file("linked.exe");
      run_linker(*inputs, object_path, linked);
      throw_if_interrupted();
      result.output_bytes = file_size_or_zero(linked);
      staging.commit(linked);
    }
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace torvel
