// The object file that carries the attached data into the launcher's link: a COFF object for
// x86-64 with one ".rdata" section (initialized, read-only, 16-byte aligned), no relocations,
// no timestamp, and two external symbols:
//   torvel_attached_data          at offset 0: "QOZ" and the compressed input;
//   torvel_attached_data_length   at offset P (8-aligned): the compressed input's length as
//                                 an unsigned 64-bit little-endian value;
// followed by the locator of payload/attached_data_format.h (P, then the footer tag), which
// lets the packer find the data again in a stripped executable.
#pragma once

#include <cstdint>
#include <functional>

#include "packer/output_file.h"

namespace torvel {

// Where things lie in the object.
inline constexpr std::uint64_t coff_header_size = 20;
inline constexpr std::uint64_t coff_section_header_size = 40;
inline constexpr std::uint64_t coff_symbol_size = 18;
inline constexpr std::uint64_t coff_section_data_offset = coff_header_size + coff_section_header_size;
inline constexpr std::uint32_t coff_rdata_characteristics = 0x40000000 /* MEM_READ */ |
                                                            0x00500000 /* ALIGN_16BYTES */ |
                                                            0x00000040 /* CNT_INITIALIZED_DATA */;

// Offset P of the length value for a container of `container_size` bytes (magic included).
std::uint64_t attached_length_offset(std::uint64_t container_size);

// Writes the object into `out` (empty, freshly created). `write_container` appends the
// container bytes (magic and compressed input) to `out` and returns how many it wrote.
// Throws io_error when the container is shorter than the magic or too big for a section.
void write_attached_data_object(output_file& out, const std::function<std::uint64_t(output_file&)>& write_container);

}  // namespace torvel
