/*
 * Finds the attached data in a packed executable or a bare attached-data file, decodes it and
 * checks it. locate_attached_data yields the container, a short header followed by zstd frames,
 * plus the settings stored in the locator. decode_attached_data runs a frame_walker over the
 * frames, which feeds each piece of output to a record_parser, and that reports each record
 * through a callback. verify_attached_data wraps the same decoding in checks on names and sizes.
 * Input that does not fit ends in refused_error; oddities that can be lived with go to the warning
 * callback.
 */
#include "packer/reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "packer/elf_image.h"
#include "packer/errors.h"
#include "packer/names.h"
#include "packer/pe_image.h"
#include "packer/resources.h"
#include "packer/sha256.h"
#include "packer/splash.h"
#include "packer/utf.h"
#include "packer/zstd_frame.h"
#include "payload/attached_data_format.h"
#include "payload/linux_folder_spec.h"

namespace torvel {
namespace {

std::string utf8(std::u16string_view name) { return utf16_to_utf8(name); }

std::string record_label(std::size_t index, std::u16string_view name) {
  return "record " + std::to_string(index) + (name.empty() ? std::string() : " '" + utf8(name) + "'");
}

// Walks the decoded record stream.
class record_parser {
 public:
  // A state machine that accepts the stream in pieces of any size, since decoder output can split
  // a field anywhere. A record is its name in UTF-16 units ended by a zero unit, 8 bytes of size,
  // then the content; a zero unit in place of a name ends the list. A record "a" with 3 content
  // bytes takes 4 + 8 + 3 = 15 bytes, and the end marker 2 more.
  explicit record_parser(const std::function<void(const decoded_record&)>& on_record) : on_record_(on_record) {}

  bool done() const { return phase_ == phase::done; }
  std::uint64_t after_end() const { return after_end_; }
  std::uint64_t stream_bytes() const { return stream_bytes_; }
  std::size_t records() const { return index_; }
  std::uint64_t content_bytes() const { return content_bytes_; }

  void feed(const std::byte* data, std::size_t size) {
    while (size > 0) {
      switch (phase_) {
        case phase::name: {
          // Collects one byte at a time, because the two bytes of a unit may come in different
          // calls to feed.
          pending_[pending_size_++] = data[0];
          ++data, --size, ++stream_bytes_;
          if (pending_size_ < 2) break;
          pending_size_ = 0;
          const auto unit = static_cast<char16_t>(read_u16(pending_));
          if (unit == 0) {
            // The same zero unit has two meanings: after at least one unit it ends the name, with
            // no unit before it it ends the list. complete() must therefore leave current_.name
            // empty.
            if (current_.name.empty()) {
              if (index_ == 0) throw refused_error("the record list is empty: there is no main library (record 0)");
              phase_ = phase::done;
            } else {
              phase_ = phase::size;
            }
          } else if (current_.name.size() == record_name_max_units) {
            throw refused_error(record_label(index_, current_.name) + "...: the name is longer than " +
                                std::to_string(record_name_max_units) + " UTF-16 units");
          } else {
            current_.name.push_back(unit);
          }
          break;
        }
        case phase::size: {
          pending_[pending_size_++] = data[0];
          ++data, --size, ++stream_bytes_;
          if (pending_size_ < 8) break;
          pending_size_ = 0;
          // The 8 bytes hold the size and the execute mark together; the mask keeps the mark out
          // of the byte count that left_ runs down.
          current_.size = read_u64(pending_) & record_size_mask;
          current_.executable = (read_u64(pending_) & record_size_executable_bit) != 0;
          left_ = current_.size;
          phase_ = phase::content;
          // An empty record has no content bytes to wait for, so it is complete with the last byte
          // of its size.
          if (left_ == 0) complete();
          break;
        }
        case phase::content: {
          // Compared in 64 bits before narrowing, so a record larger than size_t can hold is still
          // counted down correctly. Content is only counted here; it is not kept or passed on.
          const std::size_t n = left_ < size ? static_cast<std::size_t>(left_) : size;
          data += n, size -= n, left_ -= n, stream_bytes_ += n;
          if (left_ == 0) complete();
          break;
        }
        case phase::done:
          // These bytes are counted apart from stream_bytes_, which therefore ends with the end
          // marker.
          after_end_ += size;
          size = 0;
          break;
      }
    }
  }

  // Where the stream was cut, for the message when it ends early.
  std::string position() const {
    switch (phase_) {
      case phase::name:
        return current_.name.empty() && pending_size_ == 0
                   ? "before record " + std::to_string(index_) + " or the end marker"
                   : "in the name of " + record_label(index_, current_.name);
      case phase::size:
        return "in the size of " + record_label(index_, current_.name);
      case phase::content:
        return "in the content of " + record_label(index_, current_.name) + " after " +
               std::to_string(current_.size - left_) + " of " + std::to_string(current_.size) + " bytes";
      case phase::done:
        break;
    }
    return "after the end marker";
  }

 private:
  enum class phase { name, size, content, done };

  // Runs once per record, after its last byte. The callback gets a reference to current_, which is
  // reset right afterwards, so it must copy whatever it wants to keep. If it throws, decoding ends
  // there.
  void complete() {
    current_.index = index_;
    if (on_record_) on_record_(current_);
    content_bytes_ += current_.size;
    ++index_;
    current_ = {};
    phase_ = phase::name;
  }

  // Only a reference: the function object must outlive the parser. An empty one is allowed and
  // means that records are just counted.
  const std::function<void(const decoded_record&)>& on_record_;
  phase phase_ = phase::name;
  decoded_record current_;
  std::byte pending_[8] = {};
  std::size_t pending_size_ = 0;
  std::uint64_t left_ = 0;
  std::size_t index_ = 0;
  std::uint64_t stream_bytes_ = 0;
  std::uint64_t content_bytes_ = 0;
  std::uint64_t after_end_ = 0;
};

// Lets unique_ptr free the decoder, also when a refusal is thrown in the middle of a frame.
struct dctx_deleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decodes the compressed input frame by frame into the record parser, checking each frame's
// header against what the launcher accepts, until the parser has seen the end marker and
// the frame holding it has ended (so its checksum is verified), or the input ends.
class frame_walker {
 public:
  // input starts after the container's header. The parser and the warning function are held by
  // reference and must outlive the walker.
  frame_walker(std::span<const std::byte> input, record_parser& parser,
               const std::function<void(const std::string&)>& on_warning)
      : input_(input),
        parser_(parser),
        on_warning_(on_warning),
        dctx_(ZSTD_createDCtx()),
        window_(std::make_unique<std::byte[]>(decode_window_size)) {
    if (!dctx_) throw io_error("cannot decode: out of memory");
    in_ = {input_.data(), input_.size(), 0};
    summary_.compressed_bytes = input_.size();
  }

  void run() {
    for (;;) {
      // Stopping is considered only between frames. If the end marker sits in the middle of the
      // third frame, that frame is decoded to its end, a fourth is never started, and its bytes
      // count as trailing. Input that runs out here without an end marker is not an error yet;
      // decode_attached_data tests for it.
      if (at_boundary_) {
        if (parser_.done() || in_.pos == in_.size) break;
        begin_frame();
        at_boundary_ = false;
      }
      decode_step();
    }
    summary_.trailing_bytes = in_.size - in_.pos;
  }

  // Frames, windows, compressed and trailing bytes (the record counts are the parser's).
  const decode_summary& summary() const { return summary_; }

 private:
  // Relies on begin_frame having counted the frame already, so the first is "frame 1". The
  // header's size is added because frame_start_ counts from after it, while messages give the
  // position in the container.
  std::string frame_label() const {
    return "frame " + std::to_string(summary_.frames) + " (at byte " +
           std::to_string(frame_start_ + attached_data_magic_size) + ")";
  }

  // Reads and checks the header of the frame at the current position.
  void begin_frame() {
    // Reads the header without moving in_.pos, because the decoder must see the frame from its
    // first byte.
    frame_start_ = in_.pos;
    frame_header header;
    const auto result = parse_frame_header(input_.subspan(in_.pos), header);
    ++summary_.frames;
    if (result == frame_header_result::not_a_frame) {
      throw refused_error("the record stream is not complete and the bytes at " +
                          std::to_string(frame_start_ + attached_data_magic_size) + " are not a zstd frame (" +
                          parser_.position() + ")");
    }
    if (result != frame_header_result::ok) {
      throw refused_error(frame_label() + (result == frame_header_result::truncated
                                               ? " is cut short in its header"
                                               : " has a reserved header bit set"));
    }
    // A skippable frame has no window, dictionary or checksum to test. It still goes through
    // decode_step, where the decoder passes over it without output.
    if (header.skippable) return;
    // Tested before any decoding, so that the refusal names the launcher's limit and the size
    // needed, not a general decoder error.
    if (header.window_size > (std::uint64_t{1} << frame_window_log_max)) {
      throw refused_error(frame_label() + " needs a window of " + std::to_string(header.window_size) +
                          " bytes, more than the launcher's limit of " +
                          std::to_string(std::uint64_t{1} << frame_window_log_max));
    }
    if (header.dictionary_id != 0) {
      throw refused_error(frame_label() + " needs dictionary " + std::to_string(header.dictionary_id) +
                          "; the launcher loads none");
    }
    summary_.largest_window = std::max(summary_.largest_window, header.window_size);
    // Warns for the first such frame only; the flag is set just when a warning was really given.
    if (!header.checksum && !warned_checksum_ && on_warning_) {
      on_warning_(frame_label() + " has no content checksum");
      warned_checksum_ = true;
    }
  }

  // One decoder call: up to a window of output, handed to the parser.
  void decode_step() {
    ZSTD_outBuffer out{window_.get(), decode_window_size, 0};
    const std::size_t result = ZSTD_decompressStream(dctx_.get(), &out, &in_);
    if (ZSTD_isError(result)) {
      throw refused_error(frame_label() + " does not decode: " + ZSTD_getErrorName(result) + " (" + parser_.position() +
                          ")");
    }
    // Fed before the result is looked at: the last output of a frame may hold the end marker, and
    // position() in the message below should include these bytes.
    parser_.feed(window_.get(), out.pos);
    // Zero means that the frame is fully decoded and flushed. Otherwise, with no input left, a
    // full output buffer may mean that the decoder holds more, so another call follows; a buffer
    // that is not full means that nothing more can come and the frame is cut short.
    if (result == 0) {
      at_boundary_ = true;
    } else if (in_.pos == in_.size && out.pos < out.size) {
      throw refused_error("the compressed input ends inside " + frame_label() + " (" + parser_.position() + ")");
    }
  }

  std::span<const std::byte> input_;
  record_parser& parser_;
  const std::function<void(const std::string&)>& on_warning_;
  std::unique_ptr<ZSTD_DCtx, dctx_deleter> dctx_;
  std::unique_ptr<std::byte[]> window_;
  ZSTD_inBuffer in_{};
  decode_summary summary_;
  // Starts true so that the first pass of run() reads a frame header.
  bool at_boundary_ = true;
  std::size_t frame_start_ = 0;
  bool warned_checksum_ = false;
};

struct found_locator {
  std::uint64_t offset = 0;        // in the file
  bool with_folder_specs = false;  // version 3
};

// The locator: its tag, of version 3 or 2 (the same but for its last byte), in the raw data of a
// section that is not code, with room for the whole locator of that version.
std::optional<found_locator> find_locator(std::span<const std::byte> file, const pe_image& image) {
  const auto* tag = reinterpret_cast<const std::byte*>(attached_data_locator_tag);
  // The search leaves out the last byte of the tag, which tells the versions apart; hit[common] is
  // that byte.
  const std::size_t common = sizeof attached_data_locator_tag - 1;
  for (const auto& section : image.sections) {
    if (section.characteristics & (pe_section_execute | pe_section_code)) continue;
    // Needs no bounds check, as parse_pe refuses an image with a section outside the file.
    const auto raw = file.subspan(section.raw_offset, section.raw_size);
    for (auto hit = raw.begin(); (hit = std::search(hit, raw.end(), tag, tag + common)) != raw.end(); ++hit) {
      const auto room = static_cast<std::size_t>(raw.end() - hit);
      // Not even the version byte fits after this hit, and later hits have less room still.
      if (room <= common) break;
      const char last = static_cast<char>(hit[common]);
      const bool v3 = last == attached_data_locator_tag[common];
      // A match with another last byte, or with too little room after it, is passed over and the
      // search goes on one byte further. The first match that satisfies both tests wins, in
      // section table order.
      if (!v3 && last != attached_data_locator_v2_tag_end) continue;
      if (room < (v3 ? sizeof(attached_data_locator) : attached_data_locator_v2_size)) continue;
      return found_locator{section.raw_offset + static_cast<std::uint64_t>(hit - raw.begin()), v3};
    }
  }
  return std::nullopt;
}

// A folder spec field of a version-3 locator: its units up to the first zero.
std::u16string read_folder_spec_field(const std::byte* field) {
  std::u16string spec;
  for (std::size_t i = 0; i < folder_spec_field_units; ++i) {
    const auto unit = static_cast<char16_t>(std::to_integer<unsigned>(field[2 * i]) |
                                            std::to_integer<unsigned>(field[2 * i + 1]) << 8);
    if (unit == 0) break;
    spec += unit;
  }
  return spec;
}

// A cached executable's name and content id, from the locator at l.
void read_cache_fields(const std::byte* l, attached_data_location& location) {
  if ((read_u64(l + attached_data_locator_flags_offset) & locator_flag_cached) == 0) return;
  const char* name = reinterpret_cast<const char*>(l + attached_data_locator_cache_name_offset);
  // The length is bounded by the field, since a name that fills it has no terminating zero.
  const std::size_t name_length = strnlen(name, cache_name_field_bytes);
  if (!cache_name_is_valid(name, name_length)) {
    throw refused_error("the executable is cached under a name that is not valid");
  }
  location.cached = true;
  location.cache_name.assign(name, name_length);
  // Kept as hex text, the form in which verify_content_id compares it.
  location.content_id = sha256::hex({l + attached_data_locator_content_id_offset, cache_content_id_bytes});
}

// A Linux executable: the locator's file offset and length, inside the file.
attached_data_location locate_in_elf(std::span<const std::byte> file) {
  const auto offset = find_elf_locator(file);
  if (!offset) throw refused_error("the ELF file carries no attached data (it is not a torvel executable)");
  const std::byte* l = file.data() + *offset;
  const std::uint64_t data = read_u64(l + attached_data_locator_rva_offset);
  const std::uint64_t length = read_u64(l + attached_data_locator_length_offset);
  if (data == 0) throw refused_error("the executable carries no attached data (a launcher with nothing attached)");
  // Each test makes the next subtraction possible without wrapping: data inside the file, then
  // room for the header, then length within the rest. The stored length does not count the header,
  // so the container is longer by attached_data_magic_size.
  if (data > file.size() || file.size() - data < attached_data_magic_size ||
      length > file.size() - data - attached_data_magic_size) {
    throw refused_error("the attached data (at byte " + std::to_string(data) + ", " + std::to_string(length) +
                        " bytes) runs past the end of the file");
  }
  attached_data_location location;
  location.container = file.subspan(data, attached_data_magic_size + length);
  location.where = "the end of the Linux executable";
  location.linux_executable = true;
  location.program_entry = (read_u64(l + attached_data_locator_flags_offset) & locator_flag_program_entry) != 0;
  location.unpack_dir = read_folder_spec_field(l + attached_data_locator_unpack_dir_offset);
  location.cache_dir = read_folder_spec_field(l + attached_data_locator_cache_dir_offset);
  read_cache_fields(l, location);
  return location;
}

}  // namespace

// Tells the three kinds of input apart by their first bytes: the container's own header, ELF, then
// 'MZ'. Only a bare container is returned whole, with no settings read from a locator.
attached_data_location locate_attached_data(std::span<const std::byte> file) {
  if (file.size() >= attached_data_magic_size &&
      std::memcmp(file.data(), attached_data_magic, attached_data_magic_size) == 0) {
    attached_data_location location;
    location.container = file;
    location.where = "attached-data file";
    return location;
  }
  if (is_elf(file)) return locate_in_elf(file);
  // Tested before parse_pe so that a file of some other kind gets this message, and one that
  // starts as an executable but is broken gets the parser's reason.
  if (file.size() < 2 || file[0] != std::byte{'M'} || file[1] != std::byte{'Z'}) {
    throw refused_error(
        "neither an executable nor an attached-data file (it starts with neither 'MZ', '\\x7fELF' nor 'QOZ')");
  }
  std::string why;
  const auto image = parse_pe(file, why);
  if (!image) throw refused_error("not a readable Windows executable: " + why);
  const auto locator = find_locator(file, *image);
  if (!locator) throw refused_error("the executable carries no attached data (it is not a torvel executable)");
  const std::byte* l = file.data() + locator->offset;
  const std::uint64_t rva = read_u64(l + attached_data_locator_rva_offset);
  const std::uint64_t length = read_u64(l + attached_data_locator_length_offset);
  if (rva == 0) throw refused_error("the executable carries no attached data (a launcher with nothing attached)");
  for (const auto& section : image->sections) {
    // Measured against raw_size, not virtual_size, because the data must be present in the file.
    // With virtual_address 0x5000 and raw_size 0x1000, RVA 0x5010 gives offset 0x10 and leaves
    // 0xFF0 bytes for the header and the data.
    if (rva < section.virtual_address || rva - section.virtual_address >= section.raw_size) continue;
    const std::uint64_t offset = rva - section.virtual_address;
    // The first test keeps the second from wrapping: what the data leaves of the section must
    // still hold the header.
    if (length > section.raw_size - offset || section.raw_size - offset - length < attached_data_magic_size) {
      throw refused_error("the attached data's length (" + std::to_string(length) + ") runs past its section '" +
                          section.name + "'");
    }
    attached_data_location location;
    location.container = file.subspan(section.raw_offset + offset, attached_data_magic_size + length);
    location.where = "section '" + section.name + "' of the executable";
    location.windows_executable = true;
    // Only a version-3 locator has these fields; in a version-2 one the reads would take in bytes
    // that are not folder specs.
    if (locator->with_folder_specs) {
      location.unpack_dir = read_folder_spec_field(l + attached_data_locator_unpack_dir_offset);
      location.cache_dir = read_folder_spec_field(l + attached_data_locator_cache_dir_offset);
    }
    location.error_dialog = (read_u64(l + attached_data_locator_flags_offset) & locator_flag_error_dialog) != 0;
    location.progress = (read_u64(l + attached_data_locator_flags_offset) & locator_flag_progress) != 0;
    location.progress_closed_by_app =
        (read_u64(l + attached_data_locator_flags_offset) & locator_flag_progress_closed_by_app) != 0;
    location.program_entry = (read_u64(l + attached_data_locator_flags_offset) & locator_flag_program_entry) != 0;
    read_cache_fields(l, location);
    return location;
  }
  throw refused_error("the attached data's address (RVA " + std::to_string(rva) + ") lies in no section of the file");
}

// Collects what can be shown about an executable, and is lenient where the other functions refuse:
// no PE32+ image gives nullopt, and damaged resources are noted in resources_problem while the
// other parts are still returned.
std::optional<executable_identity> read_identity(std::span<const std::byte> file) {
  std::string why;
  if (file.size() < 2 || file[0] != std::byte{'M'} || file[1] != std::byte{'Z'}) return std::nullopt;
  const auto image = parse_pe(file, why);
  if (!image || image->optional_magic != pe_optional_magic_pe32_plus) return std::nullopt;
  executable_identity identity;
  // Within bounds, because parse_pe accepts a PE32+ image only with at least 112 bytes of optional
  // header.
  identity.subsystem = read_u16(file.data() + image->optional_offset + pe_opt_subsystem);
  try {
    const auto entries = read_resources(file, *image, "the executable");
    bool icon_read = false;
    for (const auto& e : entries) {
      // Only the first icon group in the order of entries counts; the flag is set before parsing,
      // so a damaged first group is not replaced by a later one.
      if (e.type == resource_type_group_icon && !icon_read) {
        icon_read = true;
        if (auto sizes = icon_group_sizes(e.data)) {
          identity.icon_sizes = std::move(*sizes);
        } else {
          identity.resources_problem = "a damaged icon group";
        }
      }
      if (e.type == progress_resource_type && e.name == progress_resource_name) {
        if (const auto view = read_progress_resource(e.data)) {
          identity.progress = {view->splash_format, view->splash_width, view->splash_height, view->splash_bytes,
                               view->records};
        } else {
          identity.resources_problem = "a damaged progress resource";
        }
      }
      if (e.type == resource_type_version) {
        if (auto strings = read_version_strings(e.data)) {
          identity.version_strings = std::move(*strings);
        } else {
          identity.resources_problem = "a damaged version resource";
        }
      }
    }
  } catch (const io_error& e) {
    identity.resources_problem = e.what();
  }
  return identity;
}

void verify_folder_specs(const attached_data_location& location) {
  for (const auto& [spec, option] :
       {std::pair{&location.unpack_dir, "--unpack-dir"}, std::pair{&location.cache_dir, "--cache-dir"}}) {
    if (spec->empty()) continue;
    // The rules depend on the system the executable is for, not on the one this runs on. An empty
    // spec was skipped above, as no folder is set.
    const char* why = location.linux_executable ? linux_folder_spec_refusal(spec->data(), spec->size())
                                                : folder_spec_refusal(spec->data(), spec->size());
    if (why != nullptr) {
      throw refused_error(std::string("the locator's ") + option + " spec '" + utf16_to_utf8(*spec) +
                          "' is not valid: " + why);
    }
  }
}

void verify_content_id(const attached_data_location& location) {
  if (!location.cached) return;
  sha256 hash;
  // The hash covers the whole container, its header included, so it must be given the range
  // exactly as locate_attached_data returned it.
  hash.update(location.container);
  const auto digest = hash.finish();
  if (sha256::hex(digest) != location.content_id) {
    throw refused_error("the content id in the locator (" + location.content_id +
                        ") is not the SHA-256 of the attached data (" + sha256::hex(digest) + ")");
  }
}

// on_record runs while decoding is still under way, so a caller may have seen many records before
// a later frame is refused. Only a normal return means that the stream was complete.
decode_summary decode_attached_data(std::span<const std::byte> container,
                                    const std::function<void(const decoded_record&)>& on_record,
                                    const std::function<void(const std::string&)>& on_warning) {
  if (container.size() < attached_data_magic_size ||
      std::memcmp(container.data(), attached_data_magic, attached_data_magic_size) != 0) {
    throw refused_error("the attached data does not start with the header 'QOZ'");
  }
  record_parser parser(on_record);
  frame_walker walker(container.subspan(attached_data_magic_size), parser, on_warning);
  walker.run();
  // Reached when the input ran out exactly between two frames; running out inside a frame was
  // already refused by the walker.
  if (!parser.done()) {
    throw refused_error("the record stream ends before its end marker (" + parser.position() + ")");
  }
  // The walker knows frames and compressed bytes, the parser records and decoded bytes; the
  // summary joins both.
  decode_summary summary = walker.summary();
  summary.records = parser.records();
  summary.content_bytes = parser.content_bytes();
  summary.stream_bytes = parser.stream_bytes();
  summary.bytes_after_end_marker = parser.after_end();
  if (summary.bytes_after_end_marker > 0 && on_warning) {
    on_warning(std::to_string(summary.bytes_after_end_marker) +
               " decoded bytes follow the end marker; the launcher never reads them");
  }
  return summary;
}

decode_summary verify_attached_data(std::span<const std::byte> container,
                                    const std::function<void(const decoded_record&)>& on_record,
                                    const std::function<void(const std::string&)>& on_warning, bool for_windows) {
  // Keyed by the folded name, so that names which differ only in what fold_name evens out meet in
  // one entry.
  std::map<std::u16string, std::pair<std::size_t, std::u16string>> seen;  // folded -> first index, name
  // Runs for each record as it is decoded. The caller's on_record comes last and sees only records
  // that passed the tests on name and execute mark.
  auto check = [&](const decoded_record& record) {
    if (auto problem = name_problem(record.name)) {
      throw refused_error(record_label(record.index, record.name) + ": the name " + *problem);
    }
    if (for_windows && record.executable) {
      throw refused_error(record_label(record.index, record.name) +
                          ": its size carries the execute mark, which a Windows launcher reads as a size past the "
                          "stream");
    }
    const auto folded = fold_name(record.name);
    // try_emplace leaves an existing entry alone, so if records 1, 4 and 7 fold alike, both 4 and
    // 7 are reported against record 1.
    auto [it, fresh] = seen.try_emplace(folded, record.index, record.name);
    if (!fresh && on_warning) {
      on_warning(record_label(record.index, record.name) + " has the same name as " +
                 record_label(it->second.first, it->second.second) + "; the later one replaces the earlier");
    }
    if (on_record) on_record(record);
  };
  // Must finish before the search below, since the file that clashes with a directory may come
  // later in the stream than the record that needs the directory.
  const auto summary = decode_attached_data(container, check, on_warning);

  // A name used as a file and, in another record, as a directory cannot be unpacked.
  for (const auto& [folded, first] : seen) {
    // Looks up each leading part that ends before a backslash: for "a\b\c" first "a", then "a\b".
    // The name itself is not looked up, as duplicates were handled above.
    for (std::size_t pos = folded.find(u'\\'); pos != std::u16string::npos; pos = folded.find(u'\\', pos + 1)) {
      auto clash = seen.find(folded.substr(0, pos));
      if (clash != seen.end()) {
        throw refused_error(record_label(first.first, first.second) + " needs '" + utf8(clash->second.second) +
                            "' as a directory, but " + record_label(clash->second.first, clash->second.second) +
                            " is a file of that name");
      }
    }
  }
  // Only the longest name, counted in UTF-16 units, is tested, so at most one such warning is
  // given for the whole stream.
  if (auto longest = std::max_element(
          seen.begin(), seen.end(),
          [](const auto& a, const auto& b) { return a.second.second.size() < b.second.second.size(); });
      longest != seen.end() && on_warning) {
    if (auto warning = path_length_warning(longest->second.second)) on_warning(*warning);
  }
  return summary;
}

}  // namespace torvel
