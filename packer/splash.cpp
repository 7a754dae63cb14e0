/*
 * Accepts a PNG or BMP as a splash picture by its headers and structure, without decoding any
 * pixels, and lays it out with progress figures as a resource. A path goes through
 * read_splash_file to parse_splash, which picks the format from the leading bytes, has the
 * matching checker find the dimensions, then applies the size limits and copies the file
 * unchanged. progress_resource writes a fixed little-endian header with the picture behind it, and
 * read_progress_resource reads that header back, so the two must agree on field order and widths.
 */
#include "packer/splash.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "packer/errors.h"
#include "packer/utf.h"
#include "payload/attached_data_format.h"

namespace torvel {
namespace {

// Widening each byte before the shift keeps a top byte of 0x80 or more from overflowing a signed
// int. PNG stores its numbers in this order, BMP in the reverse.
std::uint32_t read_be32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) << 24 | std::to_integer<std::uint32_t>(p[1]) << 16 |
         std::to_integer<std::uint32_t>(p[2]) << 8 | std::to_integer<std::uint32_t>(p[3]);
}
std::uint32_t read_le32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}
std::uint16_t read_le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | std::to_integer<unsigned>(p[1]) << 8);
}
// Emits the lowest byte first whatever the host's byte order: 0x1234 in 2 bytes becomes 34 12.
void put_le(std::vector<std::byte>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

// Unsigned because 0x89 does not fit a signed char.
constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Compares exactly four bytes, since a chunk type in the file has no terminator.
bool chunk_is(const std::byte* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// A PNG: the signature, IHDR first (13 bytes), every chunk inside the file, IEND at the end,
// at least one IDAT.
splash_picture check_png(std::span<const std::byte> file, const auto& refuse) {
  splash_picture picture;
  picture.format = splash_format_png;
  std::size_t at = sizeof png_signature;
  bool idat = false;
  for (int index = 0;; ++index) {
    // `at` never passes the file's end, so this subtraction cannot wrap: the caller has matched
    // the 8-byte signature, and each step is checked below. The 12 bytes are a chunk's length,
    // type and CRC, the least it can occupy.
    if (file.size() - at < 12) throw refuse("a PNG chunk is cut short before IEND");
    const std::uint32_t length = read_be32(file.data() + at);
    const std::byte* type = file.data() + at + 4;
    if (length > file.size() - at - 12) throw refuse("a PNG chunk runs past the file's end");
    if (index == 0) {
      if (!chunk_is(type, "IHDR") || length != 13) throw refuse("a PNG's first chunk must be its 13-byte IHDR");
      picture.width = read_be32(type + 4);
      picture.height = read_be32(type + 8);
    }
    if (chunk_is(type, "IDAT")) idat = true;
    // An IHDR at 8 with length 13 puts the next chunk at 8 + 12 + 13 = 33. Even an empty chunk
    // advances 12 bytes, so the loop ends.
    at += 12 + std::size_t{length};
    if (chunk_is(type, "IEND")) break;
  }
  if (!idat) throw refuse("a PNG without image data (no IDAT chunk)");
  return picture;
}

// A BMP: "BM", the pixels' offset inside the file, an info header of 40 bytes or more, one
// plane, a known bit count, and the pixel rows inside the file when uncompressed.
splash_picture check_bmp(std::span<const std::byte> file, const auto& refuse) {
  // 14 bytes of file header plus the smallest info header accepted, which covers every fixed
  // offset read below.
  if (file.size() < 14 + 40) throw refuse("a BMP cut short in its headers");
  const std::uint32_t pixels_at = read_le32(file.data() + 10);
  const std::byte* info = file.data() + 14;
  const std::uint32_t info_size = read_le32(info);
  if (info_size < 40 || info_size > file.size() - 14) throw refuse("a BMP whose info header is not 40 bytes or more");
  const auto width = static_cast<std::int32_t>(read_le32(info + 4));
  // Signed, because a negative height marks a bitmap stored top row first; its magnitude is the
  // picture's height.
  const auto height = static_cast<std::int32_t>(read_le32(info + 8));
  const std::uint16_t planes = read_le16(info + 12);
  const std::uint16_t bits = read_le16(info + 14);
  const std::uint32_t compression = read_le32(info + 16);
  if (planes != 1) throw refuse("a BMP with other than one plane");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    throw refuse("a BMP with " + std::to_string(bits) + " bits per pixel");
  }
  // INT32_MIN is refused because negating it further down would overflow.
  if (width <= 0 || height == 0 || height == INT32_MIN) throw refuse("a BMP without pixels");
  if (pixels_at < 14 + info_size || pixels_at >= file.size()) throw refuse("a BMP whose pixels lie outside the file");
  splash_picture picture;
  picture.format = splash_format_bmp;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
  if (compression == 0 /* BI_RGB */ || compression == 3 /* BI_BITFIELDS */) {
    // Rows are padded to 4 bytes: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so 12
    // bytes.
    const std::uint64_t row = (std::uint64_t{picture.width} * bits + 31) / 32 * 4;
    // An oversized picture skips the row check, so that parse_splash refuses it with the message
    // about its dimensions. Other compression values skip it too, as their data length does not
    // follow from the dimensions.
    if (picture.width <= splash_max_width && picture.height <= splash_max_height &&
        row * picture.height > file.size() - pixels_at) {
      throw refuse("a BMP whose pixel rows run past the file's end");
    }
  }
  return picture;
}

}  // namespace

splash_picture read_splash_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Asked only after opening failed, to tell a wrong path from a file that is there but can't be
    // opened.
    if (!std::filesystem::exists(path, ec))
      throw refused_error("refused splash '" + path_text(path) + "': no such file");
    throw io_error("cannot read '" + path_text(path) + "'");
  }
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw io_error("cannot read '" + path_text(path) + "'");
  return parse_splash({reinterpret_cast<const std::byte*>(raw.data()), raw.size()}, path_text(path));
}

splash_picture parse_splash(std::span<const std::byte> file, const std::string& name) {
  // Builds the exception without throwing it; the checkers write `throw refuse(...)`, so each
  // message carries the same prefix and name.
  auto refuse = [&](const std::string& why) { return refused_error("refused splash '" + name + "': " + why); };
  splash_picture picture;
  if (file.size() >= sizeof png_signature && std::memcmp(file.data(), png_signature, sizeof png_signature) == 0) {
    picture = check_png(file, refuse);
  } else if (file.size() >= 2 && file[0] == std::byte{'B'} && file[1] == std::byte{'M'}) {
    picture = check_bmp(file, refuse);
  } else {
    throw refuse("neither a PNG nor a BMP file");
  }
  // The checkers leave the limits to this point. A PNG's zero width or height is also caught here,
  // since check_png takes IHDR's values as they are.
  if (picture.width == 0 || picture.height == 0 || picture.width > splash_max_width ||
      picture.height > splash_max_height) {
    throw refuse("it is " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                 " pixels; a splash is 1x1 to " + std::to_string(splash_max_width) + "x" +
                 std::to_string(splash_max_height));
  }
  picture.bytes.assign(file.begin(), file.end());
  return picture;
}

// Header layout: tag, content size at 8, splash format at 16, width at 20, height at 24, records
// at 28, then the picture's bytes. Without a splash the dimensions are 0 and nothing follows the
// header.
std::vector<std::byte> progress_resource(std::uint64_t content_bytes, std::uint32_t records,
                                         const std::optional<splash_picture>& splash) {
  std::vector<std::byte> out;
  for (char c : progress_resource_tag) out.push_back(static_cast<std::byte>(c));
  put_le(out, content_bytes, 8);
  put_le(out, splash ? splash->format : splash_format_none, 4);
  put_le(out, splash ? splash->width : 0, 4);
  put_le(out, splash ? splash->height : 0, 4);
  put_le(out, records, 4);
  if (splash) out.insert(out.end(), splash->bytes.begin(), splash->bytes.end());
  return out;
}

std::optional<progress_resource_view> read_progress_resource(std::span<const std::byte> resource) {
  // The length is tested first, so neither the tag comparison nor the reads below run past a short
  // resource.
  if (resource.size() < progress_resource_header_bytes ||
      std::memcmp(resource.data(), progress_resource_tag, sizeof progress_resource_tag) != 0) {
    return std::nullopt;
  }
  progress_resource_view view;
  view.content_bytes = read_le32(resource.data() + 8) | std::uint64_t{read_le32(resource.data() + 12)} << 32;
  view.splash_format = read_le32(resource.data() + 16);
  view.splash_width = read_le32(resource.data() + 20);
  view.splash_height = read_le32(resource.data() + 24);
  view.records = read_le32(resource.data() + 28);
  // Whatever follows the header counts as the picture; the view carries its size, not its bytes.
  view.splash_bytes = resource.size() - progress_resource_header_bytes;
  return view;
}

}  // namespace torvel
