/*
 * Parses the headers of a PE file and reads its export and import names from untrusted bytes.
 * parse_pe comes first: it checks the headers and every section's raw range against the file, and
 * the pe_image it returns is what the two name readers rely on. They turn each RVA into a file
 * offset with pe_image::file_offset before they read there. A failure is nullopt with the reason
 * in why, while an absent directory is an empty list.
 */
#include "packer/pe_image.h"

namespace torvel {
namespace {

// Compares by subtraction, since offset + length could wrap for large values; the first test keeps
// the subtraction from going below zero.
bool fits(std::span<const std::byte> file, std::uint64_t offset, std::uint64_t length) {
  return offset <= file.size() && length <= file.size() - offset;
}

}  // namespace

std::optional<std::uint64_t> pe_image::file_offset(std::uint32_t rva, std::uint64_t length) const {
  for (const auto& s : sections) {
    const std::uint64_t size = s.raw_size;
    // length <= size comes first so that size - length cannot wrap. With virtual_address 0x1000,
    // raw_size 0x200 and length 40, the last RVA accepted is 0x11D8; with raw_offset 0x400, RVA
    // 0x1010 maps to 0x410.
    if (rva >= s.virtual_address && length <= size && rva - s.virtual_address <= size - length) {
      return std::uint64_t{s.raw_offset} + (rva - s.virtual_address);
    }
  }
  return std::nullopt;
}

std::optional<pe_image> parse_pe(std::span<const std::byte> file, std::string& why) {
  const std::byte* p = file.data();
  // The 64 bytes required here also cover the four at 0x3C, read next, which hold the offset of
  // the PE header.
  if (!fits(file, 0, 64) || p[0] != std::byte{'M'} || p[1] != std::byte{'Z'}) {
    why = "no 'MZ' header";
    return std::nullopt;
  }
  const std::uint32_t pe = read_u32(p + 0x3C);
  // 24 bytes are the 4-byte signature and the 20-byte COFF header, so the COFF fields below need
  // no further check.
  if (!fits(file, pe, 24) || read_u32(p + pe) != 0x00004550) {  // "PE\0\0"
    why = "no PE header";
    return std::nullopt;
  }
  pe_image image;
  image.coff_offset = pe + 4;
  const std::byte* coff = p + pe + 4;
  image.machine = read_u16(coff);
  const std::uint16_t section_count = read_u16(coff + 2);
  const std::uint16_t optional_size = read_u16(coff + 16);
  image.characteristics = read_u16(coff + 18);
  const std::uint64_t optional = pe + 24;
  if (optional_size < 2 || !fits(file, optional, optional_size)) {
    why = "truncated optional header";
    return std::nullopt;
  }
  image.optional_magic = read_u16(p + optional);
  image.optional_offset = optional;
  // The fixed fields up to NumberOfRvaAndSizes, then that many 8-byte data directories, all
  // inside SizeOfOptionalHeader: every later read of a header field or a directory relies on it.
  if (optional_size >= pe_opt_subsystem + 2) image.subsystem = read_u16(p + optional + pe_opt_subsystem);
  const bool plus = image.optional_magic == pe_optional_magic_pe32_plus;
  if (plus || image.optional_magic == pe_optional_magic_pe32) {
    const std::uint64_t directories = plus ? pe_opt_plus_directories : pe_opt_directories;
    if (optional_size < directories) {
      why = "truncated optional header (" + std::to_string(optional_size) + " bytes)";
      return std::nullopt;
    }
    // The count is the 4 bytes just before the first directory, in PE32 and PE32+ alike.
    image.directory_count = read_u32(p + optional + directories - 4);
    // Dividing the room avoids multiplying a count taken from the file. A PE32+ header of 240
    // bytes has room for (240 - 112) / 8 = 16 directories.
    if (image.directory_count > (optional_size - directories) / 8) {
      why = "NumberOfRvaAndSizes (" + std::to_string(image.directory_count) +
            ") does not fit in SizeOfOptionalHeader (" + std::to_string(optional_size) + " bytes)";
      return std::nullopt;
    }
    image.size_of_headers = read_u32(p + optional + pe_opt_size_of_headers);
    if (image.size_of_headers > file.size()) {
      why = "SizeOfHeaders (" + std::to_string(image.size_of_headers) + ") lies past the end of the file (" +
            std::to_string(file.size()) + " bytes)";
      return std::nullopt;
    }
    if (image.directory_count >= 1) {
      image.export_rva = read_u32(p + optional + directories);
      image.export_size = read_u32(p + optional + directories + 4);
    }
  }
  const std::uint64_t table = optional + optional_size;
  image.section_table_offset = table;
  if (!fits(file, table, std::uint64_t{section_count} * 40)) {
    why = "truncated section table";
    return std::nullopt;
  }
  for (unsigned i = 0; i < section_count; ++i) {
    const std::byte* s = p + table + 40 * i;
    pe_section section;
    // A name of the full 8 bytes has no terminating zero, so the loop is bounded by both.
    for (int k = 0; k < 8 && s[k] != std::byte{0}; ++k) section.name.push_back(static_cast<char>(s[k]));
    section.virtual_size = read_u32(s + 8);
    section.virtual_address = read_u32(s + 12);
    section.raw_size = read_u32(s + 16);
    section.raw_offset = read_u32(s + 20);
    section.characteristics = read_u32(s + 36);
    // Later code takes subspans of a section's raw data without checking again, and file_offset's
    // results lie inside the file only because of this test.
    if (!fits(file, section.raw_offset, section.raw_size)) {
      why = "section '" + section.name + "' lies outside the file";
      return std::nullopt;
    }
    image.sections.push_back(section);
  }
  return image;
}

std::optional<std::vector<std::string>> pe_export_names(std::span<const std::byte> file, const pe_image& image,
                                                        std::string& why) {
  std::vector<std::string> names;
  if (image.export_rva == 0) return names;
  const auto directory = image.file_offset(image.export_rva, 40);
  if (!directory) {
    why = "export directory outside the file";
    return std::nullopt;
  }
  const std::byte* d = file.data() + *directory;
  const std::uint32_t name_count = read_u32(d + 24);
  const std::uint32_t name_table = read_u32(d + 32);
  if (name_count == 0) return names;
  // In 64 bits: name_count * 4 wraps in 32 (0x40000001 names would read as 4 bytes).
  const auto table = image.file_offset(name_table, std::uint64_t{name_count} * 4);
  if (!table) {
    why = "export name table outside the file";
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < name_count; ++i) {
    // 4 * i cannot wrap: the whole table lies in one section's raw data, whose size is a 32-bit
    // number.
    const std::uint32_t rva = read_u32(file.data() + *table + 4 * i);
    const auto at = image.file_offset(rva);
    if (!at) {
      why = "export name outside the file";
      return std::nullopt;
    }
    std::string name;
    // Only the first byte was checked to lie in a section, so the end of the file bounds the scan.
    // A name longer than 4096 bytes is cut, not refused.
    for (std::uint64_t k = *at; k < file.size() && file[k] != std::byte{0} && name.size() < 4096; ++k) {
      name.push_back(static_cast<char>(file[k]));
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::vector<std::string>> pe_import_names(std::span<const std::byte> file, const pe_image& image,
                                                        std::string& why) {
  std::vector<std::string> names;
  // The entry read below is at the PE32+ offset, 112 + 8 = 120, and is inside the optional header
  // only when at least two directories are present. A PE32 image therefore gives an empty list.
  if (image.directory_count <= pe_directory_import || image.optional_magic != pe_optional_magic_pe32_plus) {
    return names;
  }
  const std::uint32_t rva =
      read_u32(file.data() + image.optional_offset + pe_opt_plus_directories + 8 * pe_directory_import);
  if (rva == 0) return names;
  // 20-byte descriptors (the name's RVA at 12), ended by one of zeros.
  constexpr std::uint64_t descriptor_size = 20;
  for (std::uint32_t i = 0;; ++i) {
    // Bounds the walk when the table has no terminating descriptor.
    if (i == pe_import_max_dlls) {
      why = "more than " + std::to_string(pe_import_max_dlls) + " imported DLLs";
      return std::nullopt;
    }
    const auto at = image.file_offset(rva + i * static_cast<std::uint32_t>(descriptor_size), descriptor_size);
    if (!at) {
      why = "import directory outside the file";
      return std::nullopt;
    }
    const std::byte* d = file.data() + *at;
    bool end = true;
    // The end is a descriptor with all 20 bytes zero; one with only some fields zero is still read
    // as an import.
    for (std::uint64_t k = 0; k < descriptor_size; ++k) end = end && d[k] == std::byte{0};
    if (end) return names;
    const auto name_at = image.file_offset(read_u32(d + 12));
    if (!name_at) {
      why = "imported DLL name outside the file";
      return std::nullopt;
    }
    std::string name;
    for (std::uint64_t k = *name_at; k < file.size() && file[k] != std::byte{0} && name.size() < 512; ++k) {
      name.push_back(static_cast<char>(file[k]));
    }
    names.push_back(std::move(name));
  }
}

}  // namespace torvel
