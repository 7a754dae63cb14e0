// Reading attached data back, for --list and --verify: finding it in an executable or an
// attached-data file, and decoding the record stream with the same decoder settings as the
// launcher (libzstd's defaults: windows up to 2^27 bytes, checksums verified, no dictionary).
//
// Finding the data in an executable: through the locator in the launcher's read-only data
// (see payload/attached_data_format.h), found by its tag; its RVA is mapped to the file
// through the section table, as the system maps it. In a Linux (ELF) executable the locator
// holds the data's file offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace torvel {

struct attached_data_location {
  std::span<const std::byte> container;  // magic and compressed input
  std::string where;                     // for messages: "attached-data file", "section '.torvel' ..."
  // Which launcher reads it: a Windows executable's, a Linux executable's, or neither (an
  // attached-data file alone).
  bool windows_executable = false;
  bool linux_executable = false;
  // From the locator of a cached executable: its name and content id (64 hexadecimal digits).
  bool cached = false;
  // From the locator: record 0 is a program started as the child (locator_flag_program_entry).
  bool program_entry = false;
  // From the locator: fatal reports also in a message box (locator_flag_error_dialog).
  bool error_dialog = false;
  // From the locator: progress while unpacking (locator_flag_progress), closed by the
  // application (locator_flag_progress_closed_by_app).
  bool progress = false;
  bool progress_closed_by_app = false;
  std::string cache_name;
  std::string content_id;
  // From a version-3 locator: the folder specs (--unpack-dir, --cache-dir), empty when unset.
  std::u16string unpack_dir;
  std::u16string cache_dir;
};

// Throws refused_error when the file is neither an attached-data file (starting with "QOZ")
// nor an executable that carries attached data.
attached_data_location locate_attached_data(std::span<const std::byte> file);

// What an executable shows of the application: its subsystem, its icon's sizes and its
// version strings, read from its headers and resources.
struct executable_identity {
  std::uint16_t subsystem = 0;
  std::vector<std::pair<unsigned, unsigned>> icon_sizes;             // of the first icon group
  std::vector<std::pair<std::string, std::string>> version_strings;  // key, value
  // The progress resource (--progress): the splash picture's format (splash_format_*), its
  // size in pixels and its file's bytes; the records' number (0 from packers before it).
  struct progress_shown {
    std::uint32_t splash_format = 0, splash_width = 0, splash_height = 0;
    std::size_t splash_bytes = 0;
    std::uint32_t records = 0;
  };
  std::optional<progress_shown> progress;
  std::string resources_problem;  // why the resources could not be read, when they could not
};

// Reads the identity of an executable (nothing for an attached-data file: nullopt). Damaged
// resources are no refusal: resources_problem says what is wrong.
std::optional<executable_identity> read_identity(std::span<const std::byte> file);

// For a cached executable: refuses (refused_error) a content id that is not the SHA-256 of the
// container. Nothing for other files.
void verify_content_id(const attached_data_location& location);

// Refuses (refused_error) a folder spec in the locator that folder_spec_refusal does not accept.
void verify_folder_specs(const attached_data_location& location);

struct decoded_record {
  std::size_t index = 0;
  std::u16string name;
  std::uint64_t size = 0;   // without the execute mark
  bool executable = false;  // the size field's execute mark (record_size_executable_bit)
};

struct decode_summary {
  std::size_t records = 0;
  std::uint64_t content_bytes = 0;
  std::uint64_t stream_bytes = 0;      // decoded bytes up to and including the end marker
  std::uint64_t compressed_bytes = 0;  // the compressed input (without the magic)
  std::size_t frames = 0;              // frames decoded (skippable ones included)
  std::uint64_t largest_window = 0;
  std::uint64_t bytes_after_end_marker = 0;  // decoded but never read by the launcher
  std::uint64_t trailing_bytes = 0;          // compressed input after the last frame decoded
};

// Decodes the whole record stream, calling `on_record` after each complete record and
// `on_warning` for what is harmless but odd (a frame without checksum, bytes after the end
// marker). The frame holding the end marker is decoded to its end, so its checksum is
// verified. Throws refused_error naming the first violation of the format: wrong magic, a
// frame that is not zstd or does not decode (checksum included), a window above 2^27 bytes, a
// dictionary, an empty record list, a name over 1023 units, a record or the stream cut short.
decode_summary decode_attached_data(std::span<const std::byte> container,
                                    const std::function<void(const decoded_record&)>& on_record,
                                    const std::function<void(const std::string&)>& on_warning);

// decode_attached_data plus the packer's name rules on every record, refusing the first
// name that breaks them (or that needs a file as a directory); duplicate names (as Windows
// compares them) are warnings.
// For a Windows executable (for_windows) a record with the execute mark is refused too: its
// launcher would read the mark as a size past the stream.
decode_summary verify_attached_data(std::span<const std::byte> container,
                                    const std::function<void(const decoded_record&)>& on_record,
                                    const std::function<void(const std::string&)>& on_warning,
                                    bool for_windows = false);

}  // namespace torvel
