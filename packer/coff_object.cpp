#include "packer/coff_object.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "packer/errors.h"
#include "payload/attached_data_format.h"

namespace torvel {
namespace {

void put16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v & 0xFF));
  out.push_back(static_cast<std::byte>(v >> 8));
}
void put32(std::vector<std::byte>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::vector<std::byte>& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
void put_text(std::vector<std::byte>& out, const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::byte>(text[i]));
}

// An external symbol in section 1, its name in the string table at `name_offset`.
void put_symbol(std::vector<std::byte>& out, std::uint32_t name_offset, std::uint32_t value) {
  put32(out, 0);  // zero first four bytes: the name is in the string table
  put32(out, name_offset);
  put32(out, value);
  put16(out, 1);  // section number
  put16(out, 0);  // type: not a function
  out.push_back(std::byte{2});  // storage class: external
  out.push_back(std::byte{0});  // no auxiliary records
}

}  // namespace

std::uint64_t attached_length_offset(std::uint64_t container_size) { return (container_size + 7) & ~std::uint64_t{7}; }

void write_attached_data_object(output_file& out, const std::function<std::uint64_t(output_file&)>& write_container) {
  const std::vector<std::byte> placeholder(coff_section_data_offset);
  out.write(placeholder);
  const std::uint64_t container_size = write_container(out);
  if (container_size < attached_data_magic_size) {
    throw io_error("the attached data is shorter than its " + std::to_string(attached_data_magic_size) +
                   "-byte header");
  }
  const std::uint64_t length_offset = attached_length_offset(container_size);
  const std::uint64_t section_size = length_offset + 8 + attached_data_footer_size;
  if (coff_section_data_offset + section_size > 0xFFFFFF00u) {
    throw io_error("the attached data (" + std::to_string(container_size) + " bytes) is too big for one section (4 GiB)");
  }

  // Padding, the length, the locator; then the symbols and the string table.
  std::vector<std::byte> tail(length_offset - container_size);
  put64(tail, container_size - attached_data_magic_size);
  put64(tail, length_offset);
  put_text(tail, attached_data_footer_tag, sizeof attached_data_footer_tag);
  const std::uint64_t symbol_table = coff_section_data_offset + section_size;
  const char data_name[] = TORVEL_ATTACHED_DATA_SYMBOL;
  const char length_name[] = TORVEL_ATTACHED_DATA_LENGTH_SYMBOL;
  put_symbol(tail, 4, 0);
  put_symbol(tail, 4 + sizeof data_name, static_cast<std::uint32_t>(length_offset));
  put32(tail, static_cast<std::uint32_t>(4 + sizeof data_name + sizeof length_name));
  put_text(tail, data_name, sizeof data_name);
  put_text(tail, length_name, sizeof length_name);
  out.write(tail);

  std::vector<std::byte> head;
  put16(head, 0x8664);  // machine: x86-64
  put16(head, 1);       // one section
  put32(head, 0);       // no timestamp
  put32(head, static_cast<std::uint32_t>(symbol_table));
  put32(head, 2);  // symbols
  put16(head, 0);  // no optional header
  put16(head, 0);  // characteristics
  put_text(head, ".rdata\0\0", 8);
  put32(head, 0);  // virtual size: 0 in objects
  put32(head, 0);  // virtual address
  put32(head, static_cast<std::uint32_t>(section_size));
  put32(head, static_cast<std::uint32_t>(coff_section_data_offset));
  put32(head, 0);  // relocations
  put32(head, 0);  // line numbers
  put16(head, 0);
  put16(head, 0);
  put32(head, coff_rdata_characteristics);
  out.write_at(0, head);
}

}  // namespace torvel
