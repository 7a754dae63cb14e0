// The progress window's splash picture (--splash) and the progress resource that carries it
// with the records' total size (payload/attached_data_format.h).
// Single-threaded; plain values, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvel {

struct splash_picture {
  std::uint32_t format = 0;  // splash_format_png or splash_format_bmp
  std::uint32_t width = 0, height = 0;
  std::vector<std::byte> bytes;  // the file as it was given
};

// Reads and checks a PNG or BMP file: a PNG's signature, its IHDR chunk first and every
// chunk within the file up to IEND; a BMP's file header, its info header (40 bytes or more,
// 1, 4, 8, 16, 24 or 32 bits per pixel, no more planes than 1) and its pixels within the
// file; in both, a size of 1 to splash_max_width by 1 to splash_max_height pixels. Throws
// refused_error ("refused splash 'x.png': ...") naming the first rule broken, io_error when
// it cannot be read.
splash_picture read_splash_file(const std::filesystem::path& path);
// The same checks on a file's bytes; `name` names it in the refusal.
splash_picture parse_splash(std::span<const std::byte> file, const std::string& name);

// The progress resource's bytes: its header (the records' total size and their number, the
// picture's format and size) and the picture, if any.
std::vector<std::byte> progress_resource(std::uint64_t content_bytes, std::uint32_t records,
                                         const std::optional<splash_picture>& splash);

// What a progress resource holds, read back (for --list); nullopt when it breaks the header's
// rules (too short, another tag).
struct progress_resource_view {
  std::uint64_t content_bytes = 0;
  std::uint32_t records = 0;
  std::uint32_t splash_format = 0;  // splash_format_none, _png or _bmp
  std::uint32_t splash_width = 0, splash_height = 0;
  std::size_t splash_bytes = 0;  // the picture's file
};
std::optional<progress_resource_view> read_progress_resource(std::span<const std::byte> resource);

}  // namespace torvel
