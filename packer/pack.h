// The packer's jobs: write an executable (attached data linked with the launcher), an
// attached-data file alone, or link an existing attached-data file as it is.
//
// Everything is written inside a temporary directory beside the output and renamed onto the
// output at the end; on any error the temporary directory goes away and the output is left
// as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "packer/compress.h"
#include "packer/inputs.h"

namespace torvel {

struct pack_options {
  std::filesystem::path output;
  add_spec main;                    // record 0 (unused with link_payload)
  std::vector<add_spec> adds;
  compress_settings compression;
  bool allow_duplicates = false;
  bool payload_only = false;                                // write the attached data alone
  std::optional<std::filesystem::path> link_payload;        // link this attached-data file as it is
  std::filesystem::path launcher_dir;                       // linker.txt, link.rsp and what they name
  bool progress = false;                                    // draw progress on a terminal
};

struct pack_result {
  std::size_t records = 0;
  std::uint64_t input_bytes = 0;       // file contents
  std::uint64_t stream_bytes = 0;      // the record stream
  std::uint64_t attached_bytes = 0;    // magic and compressed input
  std::uint64_t output_bytes = 0;      // the file written
  double seconds = 0;
};

// Throws refused_error or io_error (see errors.h).
pack_result pack(const pack_options& options, const warning_sink& warn);

// Compresses the records into `out` as the attached-data container ("QOZ" and one zstd
// frame); returns the bytes written.
std::uint64_t write_attached_data(const std::vector<input_record>& records, const compress_settings& settings,
                                  output_file& out, const std::function<void(std::uint64_t)>& progress = {});

}  // namespace torvel
