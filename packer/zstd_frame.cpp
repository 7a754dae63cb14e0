/*
 * Reads the fields at the start of a zstd or skippable frame into a frame_header. The descriptor
 * byte decides which optional fields follow, so the whole header length is worked out and checked
 * against the data first; one cursor then reads the fields in their order. A result other than ok
 * can leave the header partly filled.
 */
#include "packer/zstd_frame.h"

#include "packer/pe_image.h"

namespace torvel {

frame_header_result parse_frame_header(std::span<const std::byte> data, frame_header& header) {
  header = {};
  if (data.size() < 4) return frame_header_result::truncated;
  const std::uint32_t magic = read_u32(data.data());
  if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
    if (data.size() < 8) return frame_header_result::truncated;
    header.skippable = true;
    header.header_size = 8;
    header.skippable_size = read_u32(data.data() + 4);
    return frame_header_result::ok;
  }
  if (magic != zstd_frame_magic) return frame_header_result::not_a_frame;
  if (data.size() < 5) return frame_header_result::truncated;
  const unsigned descriptor = std::to_integer<unsigned>(data[4]);
  if (descriptor & 0x08) return frame_header_result::reserved_bit;
  const unsigned fcs_flag = descriptor >> 6;
  header.single_segment = (descriptor & 0x20) != 0;
  header.checksum = (descriptor & 0x04) != 0;
  const unsigned dict_flag = descriptor & 0x03;
  const std::size_t dict_bytes[] = {0, 1, 2, 4};
  // Flags 1, 2 and 3 give 2, 4 and 8 bytes; flag 0 gives no field, or one byte in a single-segment
  // frame.
  const std::size_t fcs_bytes = fcs_flag == 0 ? (header.single_segment ? 1 : 0) : (std::size_t{1} << fcs_flag);
  header.has_window_descriptor = !header.single_segment;
  header.header_size = 5 + (header.has_window_descriptor ? 1 : 0) + dict_bytes[dict_flag] + fcs_bytes;
  if (data.size() < header.header_size) return frame_header_result::truncated;
  std::size_t at = 5;
  if (header.has_window_descriptor) {
    header.window_descriptor = std::to_integer<std::uint8_t>(data[at++]);
    const unsigned exponent = header.window_descriptor >> 3;
    const unsigned mantissa = header.window_descriptor & 7;
    const std::uint64_t base = std::uint64_t{1} << (10 + exponent);
    // Descriptor 0x51 has exponent 10 and mantissa 1: 1048576 + 131072 = 1179648 bytes.
    header.window_size = base + (base / 8) * mantissa;
  }
  for (std::size_t i = 0; i < dict_bytes[dict_flag]; ++i) {
    header.dictionary_id |= std::to_integer<std::uint32_t>(data[at++]) << (8 * i);
  }
  if (fcs_bytes > 0) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < fcs_bytes; ++i) size |= std::to_integer<std::uint64_t>(data[at++]) << (8 * i);
    // A two-byte field stores the size less 256, so a stored 0 means 256.
    if (fcs_bytes == 2) size += 256;
    header.content_size = size;
  }
  // content_size is set here, since a single-segment frame has at least one size byte.
  if (header.single_segment) header.window_size = *header.content_size;
  return frame_header_result::ok;
}

}  // namespace torvel
