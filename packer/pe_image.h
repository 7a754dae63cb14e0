// Just enough of the PE format to check a main library, to find sections of an executable and
// to write a packed executable from the launcher image. Offsets are from the start of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvel {

inline constexpr std::uint16_t pe_machine_amd64 = 0x8664;
inline constexpr std::uint16_t pe_file_dll = 0x2000;
inline constexpr std::uint16_t pe_optional_magic_pe32 = 0x10B;
inline constexpr std::uint16_t pe_optional_magic_pe32_plus = 0x20B;
inline constexpr std::uint32_t pe_section_code = 0x00000020;
inline constexpr std::uint32_t pe_section_initialized_data = 0x00000040;
inline constexpr std::uint32_t pe_section_execute = 0x20000000;
inline constexpr std::uint32_t pe_section_read = 0x40000000;
inline constexpr std::uint32_t pe_section_write = 0x80000000;
inline constexpr std::uint16_t pe_subsystem_gui = 2;
inline constexpr std::uint16_t pe_subsystem_console = 3;
inline constexpr std::uint64_t pe_section_header_size = 40;
inline constexpr std::size_t pe_directory_resource = 2;
inline constexpr std::size_t pe_directory_security = 4;

// Fields of the optional header, as offsets into it (the same in PE32 and PE32+).
inline constexpr std::uint64_t pe_opt_size_of_initialized_data = 8;
inline constexpr std::uint64_t pe_opt_section_alignment = 32;
inline constexpr std::uint64_t pe_opt_file_alignment = 36;
inline constexpr std::uint64_t pe_opt_size_of_image = 56;
inline constexpr std::uint64_t pe_opt_size_of_headers = 60;
inline constexpr std::uint64_t pe_opt_checksum = 64;
inline constexpr std::uint64_t pe_opt_subsystem = 68;
// The data directories (8 bytes each), just after their count (NumberOfRvaAndSizes): at 96 in
// PE32, at 112 in PE32+.
inline constexpr std::uint64_t pe_opt_directories = 96;
inline constexpr std::uint64_t pe_opt_plus_directory_count = 108;
inline constexpr std::uint64_t pe_opt_plus_directories = 112;

struct pe_section {
  std::string name;
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t characteristics = 0;
};

struct pe_image {
  std::uint64_t coff_offset = 0;           // the COFF header, after "PE\0\0"
  std::uint64_t optional_offset = 0;       // the optional header
  std::uint64_t section_table_offset = 0;  // the first section header
  std::uint16_t machine = 0;
  std::uint16_t characteristics = 0;
  std::uint16_t optional_magic = 0;
  std::uint16_t subsystem = 0;   // 0 when the optional header is too short to hold it
  std::uint32_t export_rva = 0;  // 0 when there is no export directory
  std::uint32_t export_size = 0;
  std::vector<pe_section> sections;
  std::uint32_t directory_count = 0;  // data directories present, all inside the optional header
  std::uint32_t size_of_headers = 0;  // SizeOfHeaders, at most the file's size

  // File offset of an RVA inside some section's raw data, with `length` bytes available.
  std::optional<std::uint64_t> file_offset(std::uint32_t rva, std::uint64_t length = 1) const;
};

// Reads the DOS, COFF and optional headers and the section table; on failure returns
// nullopt and sets `why` ("no 'MZ' header", ...). Every offset is checked against the data;
// for PE32 and PE32+ the fixed fields and NumberOfRvaAndSizes directories lie inside
// SizeOfOptionalHeader and SizeOfHeaders inside the file, so callers read them unchecked.
std::optional<pe_image> parse_pe(std::span<const std::byte> file, std::string& why);

// The names exported by name, read from the export directory (empty when there is none).
// Throws nothing; returns nullopt and sets `why` when the directory is damaged.
std::optional<std::vector<std::string>> pe_export_names(std::span<const std::byte> file, const pe_image& image,
                                                        std::string& why);

// The names of the DLLs an image imports (its import directory's descriptors, in order; delay
// loads are not among them), empty when it has none. Throws nothing; returns nullopt and sets
// `why` when the directory is damaged. At most pe_import_max_dlls names are read.
inline constexpr std::size_t pe_directory_import = 1;
inline constexpr std::size_t pe_import_max_dlls = 4096;
std::optional<std::vector<std::string>> pe_import_names(std::span<const std::byte> file, const pe_image& image,
                                                        std::string& why);

// Little-endian reads; the caller has checked the bounds.
inline std::uint16_t read_u16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
inline std::uint32_t read_u32(const std::byte* p) {
  return static_cast<std::uint32_t>(read_u16(p)) | (static_cast<std::uint32_t>(read_u16(p + 2)) << 16);
}
inline std::uint64_t read_u64(const std::byte* p) {
  return static_cast<std::uint64_t>(read_u32(p)) | (static_cast<std::uint64_t>(read_u32(p + 4)) << 32);
}

}  // namespace torvel
