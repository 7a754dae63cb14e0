/*
 * Writes the launcher image to the output first, then appends sections behind it while a copy of
 * the header bytes in memory is patched to match, and finally puts that copy over the start of the
 * file. inspect_launcher_image has to come first: the writing steps use its offsets and alignments
 * without checking them again. write_executable keeps its own layout, whose section list grows
 * with each appended section and so decides the next header slot. The locator is filled in after
 * the container, whose size and digest it needs, and the checksum comes last because it covers all
 * the other bytes.
 */
#include "packer/image_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "packer/errors.h"
#include "packer/sha256.h"
#include "payload/attached_data_format.h"

namespace torvel {
namespace {

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12. put32 and put64
// build on this, so they are little-endian too.
void put16(std::byte* p, std::uint16_t v) {
  p[0] = static_cast<std::byte>(v & 0xFF);
  p[1] = static_cast<std::byte>(v >> 8);
}
void put32(std::byte* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::byte* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
  put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Integer division drops the remainder: 0x1201 at alignment 0x200 gives 0x1400, and 0x1200 stays
// as it is. The alignment must not be zero. The 64-bit type lets results past 4 GiB be seen and
// refused instead of wrapping.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// v & (v - 1) clears the lowest set bit, so only a single-bit value leaves zero: 0x1000 passes,
// 0x1800 leaves 0x1000. Refusing zero also keeps align_up from dividing by it.
bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Two more section headers: resources and attached data.
constexpr std::uint64_t added_headers_room = 2 * pe_section_header_size;

// Appends a section header to the table in `headers` (the image's first bytes, in memory).
void add_section_header(std::vector<std::byte>& headers, launcher_layout& layout, const char (&name)[8],
                        std::uint32_t rva, std::uint32_t virtual_size, std::uint32_t raw_offset,
                        std::uint32_t raw_size) {
  auto& image = layout.image;
  // The slot index is the section count before the push below. `headers` has room for exactly two
  // entries beyond the image's own, so a third call would write past its end.
  std::byte* h = headers.data() + image.section_table_offset + pe_section_header_size * image.sections.size();
  // Header fields not set below, such as those for relocations, stay zero.
  std::memset(h, 0, pe_section_header_size);
  std::memcpy(h, name, 8);
  put32(h + 8, virtual_size);
  put32(h + 12, rva);
  put32(h + 16, raw_size);
  put32(h + 20, raw_offset);
  put32(h + 36, pe_section_initialized_data | pe_section_read);
  // strnlen, because a name that fills all eight bytes has no terminator.
  image.sections.push_back({std::string(name, strnlen(name, 8)), rva, virtual_size, raw_size, raw_offset,
                            pe_section_initialized_data | pe_section_read});
  // Taken from the list, so the push has to come first.
  put16(headers.data() + image.coff_offset + 2, static_cast<std::uint16_t>(image.sections.size()));
  const std::uint64_t size_of_data = image.optional_offset + pe_opt_size_of_initialized_data;
  // Adds to the value already in the copy, so two appended sections both count, each with its
  // padded size.
  put32(headers.data() + size_of_data, read_u32(headers.data() + size_of_data) + raw_size);
}

// Zeros up to `offset`.
void pad_to(output_file& out, std::uint64_t offset) {
  // Does nothing when the output already reaches `offset`. The vector's elements start as zero
  // bytes.
  if (out.size() < offset) out.write(std::vector<std::byte>(offset - out.size()));
}

}  // namespace

std::array<std::byte, cache_content_id_bytes> container_digest(output_file& out, std::uint64_t offset,
                                                               std::uint64_t size) {
  // Hashing in pieces of 1 MiB keeps memory use constant: 2.5 MiB takes at least three reads. A
  // short read is fine, since only the n bytes received are hashed and counted.
  constexpr std::size_t chunk = 1 << 20;
  auto buffer = std::make_unique<std::byte[]>(chunk);
  sha256 hash;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - done));
    const std::size_t n = out.read_at(offset + done, {buffer.get(), want});
    // An early end of the file must throw here, or `done` would stop growing and the loop would
    // not end.
    if (n == 0) throw io_error("cannot read back the attached data of '" + out.path().string() + "'");
    hash.update({buffer.get(), n});
    done += n;
  }
  const auto digest = hash.finish();
  std::array<std::byte, cache_content_id_bytes> id;
  std::copy(digest.begin(), digest.end(), id.begin());
  return id;
}

launcher_layout inspect_launcher_image(std::span<const std::byte> file, const std::string& what) {
  // Builds the exception and leaves the throwing to the caller, so each check below reads as one
  // statement. Their order matters, as later checks read at offsets that earlier ones have
  // established.
  auto refuse = [&](const std::string& problem) -> io_error { return io_error(what + " " + problem); };
  std::string why;
  auto image = parse_pe(file, why);
  if (!image) throw refuse("is not a Windows executable (" + why + ")");
  if (image->optional_magic != pe_optional_magic_pe32_plus || image->machine != pe_machine_amd64 ||
      (image->characteristics & pe_file_dll) != 0) {
    throw refuse("is not a 64-bit x86-64 executable");
  }
  if (image->sections.empty()) throw refuse("has no sections");
  launcher_layout layout;
  const std::byte* p = file.data();
  const std::uint64_t opt = image->optional_offset;
  layout.section_alignment = read_u32(p + opt + pe_opt_section_alignment);
  layout.file_alignment = read_u32(p + opt + pe_opt_file_alignment);
  if (!power_of_two(layout.section_alignment) || !power_of_two(layout.file_alignment) ||
      layout.file_alignment > layout.section_alignment) {
    throw refuse("has unusual section or file alignments");
  }
  // The directory entries exist only up to this count, so it is checked before the security entry
  // is read. The resource entry has a lower index and is covered as well.
  if (image->directory_count <= pe_directory_security) throw refuse("has too few data directories");
  const std::byte* security = p + opt + pe_opt_plus_directories + 8 * pe_directory_security;
  // Appending sections and rewriting headers would invalidate a signature, so either a nonzero
  // position or a nonzero size is refused.
  if (read_u32(security) != 0 || read_u32(security + 4) != 0)
    throw refuse("is signed; sign the packed executable instead");

  layout.headers_end = image->section_table_offset + pe_section_header_size * image->sections.size();
  std::uint64_t first_raw = image->size_of_headers;  // within the file (parse_pe)
  for (const auto& s : image->sections) {
    // Sections without raw data are skipped: their offset may be 0, which would leave no room for
    // headers at all.
    if (s.raw_size > 0) first_raw = std::min<std::uint64_t>(first_raw, s.raw_offset);
    layout.file_end = std::max<std::uint64_t>(layout.file_end, std::uint64_t{s.raw_offset} + s.raw_size);
  }
  // The new headers must end before the first section's bytes and land on zeros, or they would
  // overwrite something in use. With 40-byte headers, a table ending at 0x248 needs zeros up to
  // 0x298. The size test comes first and keeps the scan inside the file.
  if (layout.headers_end + added_headers_room > first_raw ||
      std::any_of(p + layout.headers_end, p + layout.headers_end + added_headers_room,
                  [](std::byte b) { return b != std::byte{0}; })) {
    throw refuse("has no room for two more section headers");
  }
  if (layout.file_end != file.size()) throw refuse("carries data after its last section");

  std::optional<std::uint64_t> found;
  for (const auto& s : image->sections) {
    // Code sections are left out, so a copy of the tag among instructions is not counted.
    if (s.characteristics & (pe_section_execute | pe_section_code)) continue;
    const std::byte* begin = p + s.raw_offset;
    const std::byte* end = begin + s.raw_size;
    // After a match the search resumes one byte further on, so a second tag is found even if it
    // overlaps the first. Two would leave it open which one to fill in.
    for (const std::byte* at = begin;
         (at = std::search(
              at, end, reinterpret_cast<const std::byte*>(attached_data_locator_tag),
              reinterpret_cast<const std::byte*>(attached_data_locator_tag) + sizeof attached_data_locator_tag)) != end;
         ++at) {
      if (found) throw refuse("carries more than one attached-data locator");
      // Measured from the start of the file, so it is a file offset and can go straight to
      // write_at.
      found = static_cast<std::uint64_t>(at - p);
    }
  }
  if (!found) throw refuse("carries no attached-data locator (is it a torvel launcher?)");
  // Must precede the two reads below, which would otherwise run past the file when the tag sits at
  // its very end.
  if (*found + sizeof(attached_data_locator) > file.size()) throw refuse("has a cut attached-data locator");
  if (read_u64(p + *found + attached_data_locator_rva_offset) != 0 ||
      read_u64(p + *found + attached_data_locator_length_offset) != 0) {
    throw refuse("already carries attached data");
  }
  layout.locator_offset = *found;
  layout.image = std::move(*image);
  return layout;
}

namespace {

// The first RVA after the image's sections, aligned for a new section.
std::uint64_t first_free_rva(const pe_image& image, std::uint32_t section_alignment) {
  // Takes the furthest end of any section, so the table's order does not matter. A section at
  // 0x3000 with virtual size 0x234 and raw size 0x400 ends at 0x3400, which gives 0x4000 at
  // alignment 0x1000.
  std::uint64_t next_rva = 0;
  for (const auto& s : image.sections) {
    next_rva =
        std::max<std::uint64_t>(next_rva, std::uint64_t{s.virtual_address} + std::max(s.virtual_size, s.raw_size));
  }
  return align_up(next_rva, section_alignment);
}

// Appends the resource section built for `rva` and points the resource directory at it;
// returns the next free RVA.
std::uint64_t append_resource_section(output_file& out, std::vector<std::byte>& headers, launcher_layout& layout,
                                      const executable_options& options, std::uint64_t rva) {
  // Resource data entries hold RVAs, so the contents are only right at the `rva` passed here and
  // the section must be placed exactly there.
  const auto resources = options.resources(static_cast<std::uint32_t>(rva));
  const std::uint64_t raw_offset = align_up(out.size(), layout.file_alignment);
  pad_to(out, raw_offset);
  out.write(resources);
  const std::uint64_t raw_size = align_up(resources.size(), layout.file_alignment);
  pad_to(out, raw_offset + raw_size);
  const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  // The virtual size is the exact length and the raw size the padded one: 0x1234 bytes at file
  // alignment 0x200 give 0x1234 and 0x1400.
  add_section_header(headers, layout, name, static_cast<std::uint32_t>(rva),
                     static_cast<std::uint32_t>(resources.size()), static_cast<std::uint32_t>(raw_offset),
                     static_cast<std::uint32_t>(raw_size));
  std::byte* directory =
      headers.data() + layout.image.optional_offset + pe_opt_plus_directories + 8 * pe_directory_resource;
  put32(directory, static_cast<std::uint32_t>(rva));
  put32(directory + 4, static_cast<std::uint32_t>(resources.size()));
  return align_up(rva + resources.size(), layout.section_alignment);
}

// Where the attached data went: its file offset and size; its RVA is the next free one.
struct attached_section {
  // The offset is that of the container's first magic byte. The size includes the magic but not
  // the padding after the container.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Appends the attached data as the last section at `rva` and sets SizeOfImage.
attached_section append_attached_data(output_file& out, std::vector<std::byte>& headers, launcher_layout& layout,
                                      std::uint64_t rva,
                                      const std::function<std::uint64_t(output_file&)>& write_container) {
  const std::uint64_t data_offset = align_up(out.size(), layout.file_alignment);
  pad_to(out, data_offset);
  const std::uint64_t container_size = write_container(out);
  // The callback's count is checked against the output's real growth. The lower bound also keeps
  // the subtraction of the magic size in write_locator from wrapping.
  if (container_size < attached_data_magic_size || out.size() != data_offset + container_size) {
    throw io_error("the attached data was not written whole");
  }
  const std::uint64_t data_raw_size = align_up(container_size, layout.file_alignment);
  const std::uint64_t image_size = align_up(rva + container_size, layout.section_alignment);
  // Done in 64 bits before the casts to 32 below, which would silently cut larger values. One
  // section alignment is held back: at 0x1000 the largest image size accepted is 0xFFFFE000. The
  // container is already written by then, so a failure leaves a partial output file.
  if (image_size > 0xFFFFFFFFu - layout.section_alignment || data_offset + data_raw_size > 0xFFFFFFFFu) {
    throw io_error("the attached data (" + std::to_string(container_size) +
                   " bytes) does not fit in a Windows executable (4 GiB in all)");
  }
  pad_to(out, data_offset + data_raw_size);
  add_section_header(headers, layout, attached_data_section_name, static_cast<std::uint32_t>(rva),
                     static_cast<std::uint32_t>(container_size), static_cast<std::uint32_t>(data_offset),
                     static_cast<std::uint32_t>(data_raw_size));
  // SizeOfImage is set only here and ends at this section, so no section may be added afterwards.
  // It takes in the resource section, which lies lower.
  put32(headers.data() + layout.image.optional_offset + pe_opt_size_of_image, static_cast<std::uint32_t>(image_size));
  return {data_offset, container_size};
}

// Fills in the locator: where the attached data is, the flags, and for a cached executable its
// name and content id; the folder specs.
void write_locator(output_file& out, const launcher_layout& layout, const executable_options& options,
                   std::uint64_t rva, const attached_section& data) {
  // The buffer starts at the RVA field, not at the tag, so every field offset below has
  // attached_data_locator_rva_offset taken off. Fields left alone are written as zeros.
  std::byte locator[sizeof(attached_data_locator) - attached_data_locator_rva_offset]{};
  put64(locator, rva);
  // The RVA points at the magic, while the length counts only the bytes after it.
  put64(locator + 8, data.size - attached_data_magic_size);
  // Despite its name this collects all the option flags, not just the program one.
  const std::uint64_t program_flag = (options.program_entry ? locator_flag_program_entry : 0) |
                                     (options.error_dialog ? locator_flag_error_dialog : 0) |
                                     (options.show_progress ? locator_flag_progress : 0) |
                                     (options.progress_closed_by_app ? locator_flag_progress_closed_by_app : 0);
  put64(locator + attached_data_locator_flags_offset - attached_data_locator_rva_offset, program_flag);
  if (options.cache_name) {
    // The copy of the name below has no length check of its own and relies on this one.
    if (!cache_name_is_valid(options.cache_name->data(), options.cache_name->size())) {
      throw io_error("the cache name '" + *options.cache_name + "' is not valid");  // checked by the caller
    }
    // Read back from the output, so the container must already be there. The padding after it is
    // not hashed.
    const auto id = container_digest(out, data.offset, data.size);
    // Replaces the whole flags field written above, so the other flags have to be combined in
    // again.
    put64(locator + attached_data_locator_flags_offset - attached_data_locator_rva_offset,
          locator_flag_cached | program_flag);
    std::memcpy(locator + attached_data_locator_content_id_offset - attached_data_locator_rva_offset, id.data(),
                id.size());
    std::memcpy(locator + attached_data_locator_cache_name_offset - attached_data_locator_rva_offset,
                options.cache_name->data(), options.cache_name->size());
  }
  for (const auto& [spec, offset] : {std::pair{&options.unpack_dir, attached_data_locator_unpack_dir_offset},
                                     std::pair{&options.cache_dir, attached_data_locator_cache_dir_offset}}) {
    // An empty spec skips the check and the loop, and its field stays zero.
    if (!spec->empty() && folder_spec_refusal(spec->data(), spec->size()) != nullptr) {
      throw io_error("a folder spec is not valid");  // checked by the caller
    }
    // Each UTF-16 unit takes two bytes, low byte first, so unit 3 lands 6 bytes into the field.
    for (std::size_t i = 0; i < spec->size(); ++i)
      put16(locator + offset - attached_data_locator_rva_offset + 2 * i, (*spec)[i]);
  }
  out.write_at(layout.locator_offset + attached_data_locator_rva_offset, locator);
}

}  // namespace

std::uint64_t write_executable(std::span<const std::byte> file, const launcher_layout& launcher,
                               const executable_options& options, output_file& out,
                               const std::function<std::uint64_t(output_file&)>& write_container) {
  // A copy, because appending sections changes it. The caller's layout still describes the
  // unpacked launcher and can be used again.
  launcher_layout layout = launcher;
  const std::uint64_t opt = layout.image.optional_offset;
  const std::uint64_t headers_size = layout.headers_end + added_headers_room;
  // Extends past the table's end to take in the room for two more headers, which
  // inspect_launcher_image found to be zeros.
  std::vector<std::byte> headers(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(headers_size));
  std::uint64_t next_rva = first_free_rva(layout.image, layout.section_alignment);

  // Goes out with its old headers, so that the output's size gives the right offsets for the
  // sections appended next.
  out.write(file);
  // Resources come before the attached data, which must be last, and move the next free RVA on.
  if (options.resources) next_rva = append_resource_section(out, headers, layout, options, next_rva);
  const attached_section data = append_attached_data(out, headers, layout, next_rva, write_container);
  put16(headers.data() + opt + pe_opt_subsystem, options.subsystem);
  put32(headers.data() + opt + pe_opt_checksum, 0);
  // The patched headers replace the old ones only now, when both appended sections are in them.
  // This has to happen before the checksum reads the file back.
  out.write_at(0, headers);
  write_locator(out, layout, options, next_rva, data);

  std::byte checksum[4];
  // Any byte changed after this point would make the checksum stale.
  put32(checksum, pe_checksum(out, opt + pe_opt_checksum));
  out.write_at(opt + pe_opt_checksum, checksum);
  return out.size();
}

std::uint32_t pe_checksum(output_file& out, std::uint64_t checksum_offset) {
  constexpr std::size_t chunk = 1 << 20;  // even, so words never straddle two reads
  // The extra byte takes the zero that completes an odd final word.
  auto buffer = std::make_unique<std::byte[]>(chunk + 1);
  std::uint64_t sum = 0;
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t n = out.read_at(offset, {buffer.get(), chunk});
    if (n == 0) break;
    // This also makes `offset` one too large afterwards, which only moves the next read past the
    // end, where the loop stops. The length added at the end comes from out.size() and is not
    // affected.
    if (n % 2 != 0) buffer[n++] = std::byte{0};  // only at the end of the file
    for (std::size_t i = 0; i < n; i += 2) {
      const std::uint64_t at = offset + i;
      // With an even checksum_offset this skips exactly the field's two words.
      if (at >= checksum_offset && at < checksum_offset + 4) continue;
      sum += read_u16(buffer.get() + i);
    }
    // Adds the carries back into the low 16 bits after each chunk, so the sum stays small however
    // long the file is.
    sum = (sum & 0xFFFF) + (sum >> 16);
    offset += n;
  }
  // Folding twice is needed because the first fold can carry again: 0x1FFFF becomes 0x10000, then
  // 1.
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + out.size());
}

}  // namespace torvel
