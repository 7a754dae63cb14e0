// Writing a packed executable from the launcher image, without any other program.
//
// The launcher image is a complete executable linked once by the build, with an empty locator
// in its read-only data (see payload/attached_data_format.h). A packed executable is that
// image, byte for byte, plus:
//   - optionally, a resource section of its own (the application's icon and version
//     information beside the launcher's manifest), appended after the image's sections; the
//     resource directory then points at it and the launcher's own section stays unused;
//   - the attached data as the last section, ".torvel" (initialized, read-only): "QOZ" and
//     the compressed input, at a page-aligned file offset so that the system maps it straight
//     from the file;
//   - the locator filled in (the section's RVA and the length; for a cached executable also
//     the cached flag, the content id and the application's name), the section count,
//     SizeOfImage, SizeOfInitializedData, the subsystem and the checksum rewritten.
// Nothing else moves, so every RVA and file offset of the launcher stays valid. A signature
// appended later (Authenticode) lies after the last section and does not touch the data.
//
// Single-threaded; the caller owns the output file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "packer/output_file.h"
#include "packer/pe_image.h"
#include "payload/attached_data_format.h"

namespace torvel {

// Where the pieces of a launcher image are, checked once.
struct launcher_layout {
  pe_image image;
  std::uint64_t locator_offset = 0;  // file offset of the locator
  std::uint64_t headers_end = 0;     // end of the section table
  std::uint64_t file_end = 0;        // end of the last section's raw data
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
};

// Checks that `image` is a launcher image the packer can write from: a PE32+ x86-64
// executable, one locator with nothing attached in its data sections, room for two more
// section headers, nothing after its last section, no signature. Throws io_error naming
// `what` (e.g. "the launcher image inside torvel-pack") and the first problem.
launcher_layout inspect_launcher_image(std::span<const std::byte> image, const std::string& what);

struct executable_options {
  std::uint16_t subsystem = pe_subsystem_gui;
  // When set: builds the contents of a new resource section for the RVA it is given.
  std::function<std::vector<std::byte>(std::uint32_t rva)> resources;
  // When set: a cached executable under this name (cache_name_is_valid); the locator gets the
  // cached flag, the name and the content id (container_digest of the attached data).
  std::optional<std::string> cache_name;
  // Record 0 is a program: the locator gets locator_flag_program_entry.
  bool program_entry = false;
  // Fatal reports also in a message box: the locator gets locator_flag_error_dialog.
  bool error_dialog = false;
  // Progress while unpacking: locator_flag_progress, and locator_flag_progress_closed_by_app.
  bool show_progress = false;
  bool progress_closed_by_app = false;
  // The folder specs for the locator (folder_spec_refusal accepts them); empty: none.
  std::u16string unpack_dir;
  std::u16string cache_dir;
};

// The content id of a cached executable: the SHA-256 of the container (size bytes at offset of
// `out`, as written). Throws io_error when it can't be read back.
std::array<std::byte, cache_content_id_bytes> container_digest(output_file& out, std::uint64_t offset,
                                                               std::uint64_t size);

// Writes the packed executable into `out` (empty, freshly created). `write_container` appends
// the attached-data container ("QOZ" and the compressed input) to `out` and returns its size.
// Returns the size of the executable. Throws io_error when writing fails or the data does
// not fit in an image (4 GiB).
std::uint64_t write_executable(std::span<const std::byte> image, const launcher_layout& layout,
                               const executable_options& options, output_file& out,
                               const std::function<std::uint64_t(output_file&)>& write_container);

// The PE checksum of a file (the 16-bit one's complement sum of its words, the checksum field
// counted as zero, plus the file's length), read back from `out`.
std::uint32_t pe_checksum(output_file& out, std::uint64_t checksum_offset);

}  // namespace torvel
