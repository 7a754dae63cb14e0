// Reading a zstd frame header (RFC 8878, section 3.1.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace torvel {

inline constexpr std::uint32_t zstd_frame_magic = 0xFD2FB528;

struct frame_header {
  bool skippable = false;
  std::uint64_t header_size = 0;  // bytes of magic and header (8 for a skippable frame)
  std::uint64_t window_size =
      0;  // what the decoder must hold: the window, or the content size of a single-segment frame
  bool single_segment = false;
  bool has_window_descriptor = false;
  std::uint8_t window_descriptor = 0;
  bool checksum = false;
  std::uint32_t dictionary_id = 0;
  std::optional<std::uint64_t> content_size;
  std::uint32_t skippable_size = 0;  // payload bytes of a skippable frame
};

enum class frame_header_result { ok, not_a_frame, truncated, reserved_bit };

// Parses the header at the start of `data`.
frame_header_result parse_frame_header(std::span<const std::byte> data, frame_header& header);

}  // namespace torvel
