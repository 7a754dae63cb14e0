/*
 * Reads 64-bit x86-64 ELF files from a byte span, judges whether one can serve as main library or
 * program, and writes the packed Linux executable. The checks, the locator search and the launcher
 * inspection all start from one header parse, which reports its first problem as text. For
 * packing, the offset that the launcher inspection returns goes to the writer, which copies the
 * image, appends the aligned container and then patches the locator inside the copy. That patch
 * comes last because the container's length and digest exist only once it has been written.
 */
#include "packer/elf_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "packer/errors.h"
#include "packer/image_writer.h"
#include "packer/mapped_file.h"
#include "packer/pe_check.h"
#include "packer/pe_image.h"
#include "packer/utf.h"
#include "payload/attached_data_format.h"
#include "payload/linux_folder_spec.h"

namespace torvel {
namespace {

constexpr std::uint16_t elf_type_exec = 2;
constexpr std::uint16_t elf_type_dyn = 3;
constexpr std::uint16_t elf_machine_x86_64 = 62;
constexpr std::uint32_t segment_load = 1;
constexpr std::uint32_t segment_interp = 3;
constexpr std::uint32_t segment_flag_execute = 1;
constexpr std::uint32_t section_dynsym = 11;
// Sizes in the 64-bit ELF layout. For program and section headers they are lower bounds, since the
// file states its own entry size and the parser steps by that; symbol_size is also the step
// through the symbol table.
constexpr std::size_t elf_header_size = 64;
constexpr std::size_t program_header_size = 56;
constexpr std::size_t section_header_size = 64;
constexpr std::size_t symbol_size = 24;

struct elf_segment {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t file_size = 0;
};

struct elf_section {
  std::uint32_t type = 0;
  std::uint32_t link = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The sections keep the file's order and numbering, including entry 0, so a section's link can
// index the vector directly.
struct elf_file {
  std::uint16_t type = 0;
  std::vector<elf_segment> segments;
  std::vector<elf_section> sections;
};

// Compares without adding offset and size, whose sum could wrap around 64 bits. In a file of 100
// bytes, offset 90 with size 20 fails because only 10 bytes remain; an offset past the end fails
// before the subtraction is reached.
bool fits(std::span<const std::byte> file, std::uint64_t offset, std::uint64_t size) {
  return offset <= file.size() && size <= file.size() - offset;
}

// The headers of a 64-bit little-endian x86-64 ELF file, or the first problem.
std::optional<elf_file> parse_elf(std::span<const std::byte> file, std::string& why) {
  // The size test covers every fixed header read below, the last of which ends at byte 62.
  if (!is_elf(file) || file.size() < elf_header_size) {
    why = "is not an ELF file";
    return std::nullopt;
  }
  const std::byte* h = file.data();
  // Word size and byte order are settled first, because the offsets and the little-endian reads
  // that follow hold only for this layout.
  if (h[4] != std::byte{2}) {
    why = "is a 32-bit ELF file, not a 64-bit one";
    return std::nullopt;
  }
  if (h[5] != std::byte{1}) {
    why = "is a big-endian ELF file";
    return std::nullopt;
  }
  elf_file elf;
  elf.type = read_u16(h + 16);
  const std::uint16_t machine = read_u16(h + 18);
  if (machine != elf_machine_x86_64) {
    why = "is built for ELF machine " + std::to_string(machine) + ", not x86-64 (62)";
    return std::nullopt;
  }
  const std::uint64_t program_offset = read_u64(h + 32);
  const std::uint64_t section_offset = read_u64(h + 40);
  const std::uint16_t program_entry_size = read_u16(h + 54);
  const std::uint16_t program_count = read_u16(h + 56);
  const std::uint16_t section_entry_size = read_u16(h + 58);
  const std::uint16_t section_count = read_u16(h + 60);
  // Both factors are 16-bit and multiplied as 64-bit, so the table size can't overflow. An entry
  // larger than 56 bytes is accepted.
  if (program_count > 0 && (program_entry_size < program_header_size ||
                            !fits(file, program_offset, std::uint64_t{program_count} * program_entry_size))) {
    why = "has its program headers outside the file";
    return std::nullopt;
  }
  for (std::uint16_t i = 0; i < program_count; ++i) {
    const std::byte* p = h + program_offset + std::uint64_t{i} * program_entry_size;
    elf_segment segment{read_u32(p), read_u32(p + 4), read_u64(p + 8), read_u64(p + 32)};
    // Only loaded segments have their range checked here, which lets find_elf_locator take a
    // subspan of them without a further test.
    if (segment.type == segment_load && !fits(file, segment.offset, segment.file_size)) {
      why = "has a loaded segment outside the file";
      return std::nullopt;
    }
    elf.segments.push_back(segment);
  }
  // Section headers are optional: without them the section list stays empty, and exported_names
  // then returns no names rather than an error.
  if (section_count > 0 && section_offset != 0) {
    if (section_entry_size < section_header_size ||
        !fits(file, section_offset, std::uint64_t{section_count} * section_entry_size)) {
      why = "has its section headers outside the file";
      return std::nullopt;
    }
    for (std::uint16_t i = 0; i < section_count; ++i) {
      const std::byte* s = h + section_offset + std::uint64_t{i} * section_entry_size;
      // The range of a section is not checked at this point; exported_names tests the ones it
      // reads.
      elf.sections.push_back({read_u32(s + 4), read_u32(s + 40), read_u64(s + 24), read_u64(s + 32)});
    }
  }
  return elf;
}

// The names of the defined functions and objects in the dynamic symbol table (.dynsym).
std::optional<std::vector<std::string>> exported_names(std::span<const std::byte> file, const elf_file& elf,
                                                       std::string& why) {
  std::vector<std::string> names;
  for (const auto& section : elf.sections) {
    if (section.type != section_dynsym) continue;
    // For a dynamic symbol table, link is the index of the section that holds its names.
    if (section.link >= elf.sections.size() || !fits(file, section.offset, section.size)) {
      why = "its dynamic symbol table lies outside the file";
      return std::nullopt;
    }
    const auto& strings = elf.sections[section.link];
    if (!fits(file, strings.offset, strings.size)) {
      why = "its dynamic symbol names lie outside the file";
      return std::nullopt;
    }
    const char* text = reinterpret_cast<const char*>(file.data() + strings.offset);
    // A partial entry at the end is ignored: a section of 50 bytes yields the symbols at 0 and 24,
    // as 48 + 24 exceeds 50.
    for (std::uint64_t at = 0; at + symbol_size <= section.size; at += symbol_size) {
      const std::byte* symbol = file.data() + section.offset + at;
      const std::uint32_t name = read_u32(symbol);
      const unsigned info = std::to_integer<unsigned>(symbol[4]);
      const std::uint16_t section_index = read_u16(symbol + 6);
      // The binding is the upper four bits of the byte: 0x12 gives 1, a global symbol.
      const unsigned binding = info >> 4;
      // Defined (not in section 0), global (1) or weak (2).
      if (section_index == 0 || (binding != 1 && binding != 2) || name >= strings.size) continue;
      // The length is bounded by what is left of the string table, so a last name without a
      // terminating zero doesn't run past it.
      names.emplace_back(text + name, strnlen(text + name, strings.size - name));
    }
  }
  return names;
}

}  // namespace

bool is_elf(std::span<const std::byte> file) {
  return file.size() >= 4 && file[0] == std::byte{0x7f} && file[1] == std::byte{'E'} && file[2] == std::byte{'L'} &&
         file[3] == std::byte{'F'};
}

bool is_elf_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 4> magic{};
  // A file that can't be opened or has fewer than four bytes fails this read and counts as not
  // ELF.
  if (!in.read(magic.data(), magic.size())) return false;
  return is_elf(std::as_bytes(std::span(magic)));
}

std::optional<std::string> elf_main_library_problem(std::span<const std::byte> file) {
  std::string why;
  const auto elf = parse_elf(file, why);
  if (!elf) return why;
  // A position-independent program has the same ELF type as a shared object; the request for an
  // interpreter is what tells them apart here.
  const bool interpreted = std::any_of(elf->segments.begin(), elf->segments.end(),
                                       [](const elf_segment& s) { return s.type == segment_interp; });
  if (elf->type == elf_type_exec || (elf->type == elf_type_dyn && interpreted)) {
    return "is a program, not a shared object (a program goes with --run)";
  }
  if (elf->type != elf_type_dyn) return "is not a shared object (ELF type " + std::to_string(elf->type) + ")";
  const auto names = exported_names(file, *elf, why);
  if (!names) return "has a damaged symbol table (" + why + ")";
  return run_code_export_problem(*names);
}

std::optional<std::string> elf_program_problem(std::span<const std::byte> file) {
  std::string why;
  const auto elf = parse_elf(file, why);
  if (!elf) return why;
  const bool interpreted = std::any_of(elf->segments.begin(), elf->segments.end(),
                                       [](const elf_segment& s) { return s.type == segment_interp; });
  if (elf->type == elf_type_exec || (elf->type == elf_type_dyn && interpreted)) return std::nullopt;
  if (elf->type == elf_type_dyn) return "is a shared object, not a program (a shared object goes with --main)";
  return "is not an executable (ELF type " + std::to_string(elf->type) + ")";
}

void check_elf_main_library(const std::filesystem::path& path) {
  mapped_file file(path);
  // The problem text has no subject of its own, so that it reads on after the path in the message.
  if (auto problem = elf_main_library_problem(file.bytes())) {
    throw refused_error("refused main library '" + path_text(path) + "': " + *problem);
  }
}

void check_elf_program(const std::filesystem::path& path) {
  mapped_file file(path);
  if (auto problem = elf_program_problem(file.bytes())) {
    throw refused_error("refused program '" + path_text(path) + "': " + *problem);
  }
}

std::optional<std::uint64_t> find_elf_locator(std::span<const std::byte> file) {
  std::string why;
  const auto elf = parse_elf(file, why);
  if (!elf) return std::nullopt;
  const auto* tag = reinterpret_cast<const std::byte*>(attached_data_locator_tag);
  for (const auto& segment : elf->segments) {
    // Executable segments are passed over, so a tag that happens to occur among instructions is
    // not taken for the locator.
    if (segment.type != segment_load || (segment.flags & segment_flag_execute) != 0) continue;
    const auto raw = file.subspan(segment.offset, segment.file_size);
    const auto hit = std::search(raw.begin(), raw.end(), tag, tag + sizeof attached_data_locator_tag);
    // The whole locator must lie within the segment's file bytes, which lets callers read its
    // fields from the returned offset without another range check.
    if (hit == raw.end() || static_cast<std::size_t>(raw.end() - hit) < sizeof(attached_data_locator)) continue;
    // Turns the position in the segment into one in the file: a hit at 0x40 in a segment at offset
    // 0x1000 gives 0x1040.
    return segment.offset + static_cast<std::uint64_t>(hit - raw.begin());
  }
  return std::nullopt;
}

std::uint64_t inspect_elf_launcher_image(std::span<const std::byte> image, const std::string& what) {
  std::string why;
  const auto elf = parse_elf(image, why);
  if (!elf) throw io_error(what + " " + why);
  if (elf->type != elf_type_exec && elf->type != elf_type_dyn) throw io_error(what + " is not an executable");
  const auto locator = find_elf_locator(image);
  if (!locator) throw io_error(what + " carries no attached-data locator in its read-only data");
  const auto* tag = reinterpret_cast<const std::byte*>(attached_data_locator_tag);
  // Starts one byte further on so the locator found doesn't match itself, and runs to the end of
  // the image, whatever segment the bytes belong to.
  const auto rest = image.subspan(*locator + 1);
  if (std::search(rest.begin(), rest.end(), tag, tag + sizeof attached_data_locator_tag) != rest.end()) {
    throw io_error(what + " carries more than one attached-data locator");
  }
  const std::byte* l = image.data() + *locator;
  // An unused launcher has zeros in both fields; write_elf_executable fills them in.
  if (read_u64(l + attached_data_locator_rva_offset) != 0 || read_u64(l + attached_data_locator_length_offset) != 0) {
    throw io_error(what + " has attached data already");
  }
  return *locator;
}

std::uint64_t write_elf_executable(std::span<const std::byte> image, std::uint64_t locator_offset,
                                   const executable_options& options, output_file& out,
                                   const std::function<std::uint64_t(output_file&)>& write_container) {
  // The output must be empty at this point: data_offset and locator_offset are counted from the
  // start of the image and used as positions in the output.
  out.write(image);
  // Rounds up to the next multiple of the alignment. If that were 4096, an image of 10000 bytes
  // would put the data at 12288, after 2288 bytes of zero padding.
  const std::uint64_t data_offset = (image.size() + elf_data_alignment - 1) / elf_data_alignment * elf_data_alignment;
  const std::vector<std::byte> padding(data_offset - image.size());
  out.write(padding);
  const std::uint64_t container_size = write_container(out);
  // Holds the locator from its first patched field to its end, so each index below subtracts that
  // field's offset. It starts zeroed: a field that no option sets is written as zeros.
  std::array<std::byte, sizeof(attached_data_locator) - attached_data_locator_rva_offset> fields{};
  auto put = [&fields](std::size_t at, std::uint64_t value) {
    // Stores the value low byte first: 0x1234 becomes 34 12 and six zero bytes.
    for (std::size_t i = 0; i < 8; ++i)
      fields[at - attached_data_locator_rva_offset + i] = static_cast<std::byte>(value >> (8 * i));
  };
  put(attached_data_locator_rva_offset, data_offset);
  // The stored length leaves out the magic, as the length value in the COFF object does, while
  // data_offset points at the magic itself.
  put(attached_data_locator_length_offset, container_size - attached_data_magic_size);
  std::uint64_t flags = options.program_entry ? locator_flag_program_entry : 0;
  if (options.cache_name) {
    // A cached executable: its name and the content id of its container, as a Windows one has.
    if (!cache_name_is_valid(options.cache_name->data(), options.cache_name->size())) {
      throw io_error("the cache name '" + *options.cache_name + "' is not valid");  // checked by the caller
    }
    flags |= locator_flag_cached;
    // The digest covers the container's range in the output, so this has to follow
    // write_container.
    const auto id = container_digest(out, data_offset, container_size);
    std::memcpy(fields.data() + attached_data_locator_content_id_offset - attached_data_locator_rva_offset, id.data(),
                id.size());
    std::memcpy(fields.data() + attached_data_locator_cache_name_offset - attached_data_locator_rva_offset,
                options.cache_name->data(), options.cache_name->size());
  }
  put(attached_data_locator_flags_offset, flags);
  for (const auto& [spec, offset] : {std::pair{&options.unpack_dir, attached_data_locator_unpack_dir_offset},
                                     std::pair{&options.cache_dir, attached_data_locator_cache_dir_offset}}) {
    if (!spec->empty() && linux_folder_spec_refusal(spec->data(), spec->size()) != nullptr) {
      throw io_error("a folder spec is not valid");  // checked by the caller
    }
    // Each unit takes two bytes, low byte first, so 0x002F is stored as 2F 00. An empty spec
    // writes nothing and leaves its field zero.
    for (std::size_t i = 0; i < spec->size(); ++i) {
      fields[offset - attached_data_locator_rva_offset + 2 * i] = static_cast<std::byte>((*spec)[i] & 0xFF);
      fields[offset - attached_data_locator_rva_offset + 2 * i + 1] = static_cast<std::byte>((*spec)[i] >> 8);
    }
  }
  // Overwrites the locator in the output only; the image span passed in stays as it was, and so do
  // the locator's bytes before the first patched field.
  out.write_at(locator_offset + attached_data_locator_rva_offset, fields);
  return out.size();
}

}  // namespace torvel
