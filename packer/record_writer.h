// The record stream: for each record its name (UTF-16LE units, then a zero unit), its size
// (unsigned 64-bit little-endian; its top bit is the execute mark of a Linux executable's
// record, payload/attached_data_format.h) and its content; then the end marker, one zero unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "packer/inputs.h"

namespace torvel {

// Where the record stream goes (the compressor, or a test's collector).
class byte_sink {
 public:
  virtual ~byte_sink() = default;
  virtual void write(std::span<const std::byte> data) = 0;
};

// Bytes of the whole record stream, end marker included.
std::uint64_t record_stream_size(const std::vector<input_record>& records);

// Appends a record's name and size fields.
void append_record_header(std::vector<std::byte>& out, std::u16string_view name, std::uint64_t size);

// Writes the record stream, reading each file in chunks. The size field is written from the
// size listed in the record, before the content; a file whose size differs from it when
// opened, or that ends early or goes on past it while being read, throws io_error ("changed
// while packing"), as does a file that cannot be read.
void write_record_stream(const std::vector<input_record>& records, byte_sink& sink);

}  // namespace torvel
