#include "packer/reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "packer/errors.h"
#include "packer/names.h"
#include "packer/pe_image.h"
#include "packer/utf.h"
#include "packer/zstd_frame.h"
#include "payload/attached_data_format.h"

namespace torvel {
namespace {

const std::byte* find_bytes(std::span<const std::byte> haystack, const void* needle, std::size_t size) {
  return static_cast<const std::byte*>(::memmem(haystack.data(), haystack.size(), needle, size));
}

std::optional<attached_data_location> find_by_locator(std::span<const std::byte> section, const std::string& where) {
  std::span<const std::byte> rest = section;
  while (const std::byte* hit = find_bytes(rest, attached_data_footer_tag, sizeof attached_data_footer_tag)) {
    const std::uint64_t tag = static_cast<std::uint64_t>(hit - section.data());
    rest = section.subspan(tag + 1);
    if (tag < 16) continue;
    const std::uint64_t length_at = tag - 16;
    const std::uint64_t length = read_u64(section.data() + length_at);
    const std::uint64_t offset = read_u64(section.data() + length_at + 8);
    if (offset > length_at || length > UINT64_MAX - 16) continue;
    const std::uint64_t container_size = length + attached_data_magic_size;
    if (offset != ((container_size + 7) & ~std::uint64_t{7})) continue;
    const std::uint64_t start = length_at - offset;
    return attached_data_location{section.subspan(start, container_size), where, true};
  }
  return std::nullopt;
}

std::optional<attached_data_location> find_by_magic(std::span<const std::byte> section, const std::string& where) {
  const unsigned char needle[] = {'Q', 'O', 'Z', 0x28, 0xB5, 0x2F, 0xFD};
  if (const std::byte* hit = find_bytes(section, needle, sizeof needle)) {
    return attached_data_location{section.subspan(static_cast<std::size_t>(hit - section.data())), where, false};
  }
  return std::nullopt;
}

std::string utf8(std::u16string_view name) { return utf16_to_utf8(name); }

std::string record_label(std::size_t index, std::u16string_view name) {
  return "record " + std::to_string(index) + (name.empty() ? std::string() : " '" + utf8(name) + "'");
}

// Walks the decoded record stream.
class record_parser {
 public:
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
          pending_[pending_size_++] = data[0];
          ++data, --size, ++stream_bytes_;
          if (pending_size_ < 2) break;
          pending_size_ = 0;
          const auto unit = static_cast<char16_t>(read_u16(pending_));
          if (unit == 0) {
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
          current_.size = read_u64(pending_);
          left_ = current_.size;
          phase_ = phase::content;
          if (left_ == 0) complete();
          break;
        }
        case phase::content: {
          const std::size_t n = left_ < size ? static_cast<std::size_t>(left_) : size;
          data += n, size -= n, left_ -= n, stream_bytes_ += n;
          if (left_ == 0) complete();
          break;
        }
        case phase::done:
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

  void complete() {
    current_.index = index_;
    if (on_record_) on_record_(current_);
    content_bytes_ += current_.size;
    ++index_;
    current_ = {};
    phase_ = phase::name;
  }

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

struct dctx_deleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

attached_data_location locate_attached_data(std::span<const std::byte> file) {
  if (file.size() >= attached_data_magic_size &&
      std::memcmp(file.data(), attached_data_magic, attached_data_magic_size) == 0) {
    return {file, "attached-data file", true};
  }
  if (file.size() < 2 || file[0] != std::byte{'M'} || file[1] != std::byte{'Z'}) {
    throw refused_error("neither an executable nor an attached-data file (it starts with neither 'MZ' nor 'QOZ')");
  }
  std::string why;
  const auto image = parse_pe(file, why);
  if (!image) throw refused_error("not a readable Windows executable: " + why);
  for (const bool by_locator : {true, false}) {
    for (const auto& section : image->sections) {
      if (section.characteristics & (pe_section_execute | pe_section_code)) continue;
      const auto bytes = file.subspan(section.raw_offset, section.raw_size);
      const std::string where = "section '" + section.name + "' of the executable";
      auto found = by_locator ? find_by_locator(bytes, where) : find_by_magic(bytes, where);
      if (found) return *found;
    }
  }
  throw refused_error("the executable carries no attached data");
}

decode_summary decode_attached_data(std::span<const std::byte> container,
                                    const std::function<void(const decoded_record&)>& on_record,
                                    const std::function<void(const std::string&)>& on_warning) {
  if (container.size() < attached_data_magic_size ||
      std::memcmp(container.data(), attached_data_magic, attached_data_magic_size) != 0) {
    throw refused_error("the attached data does not start with the header 'QOZ'");
  }
  const auto input = container.subspan(attached_data_magic_size);
  decode_summary summary;
  summary.compressed_bytes = input.size();

  std::unique_ptr<ZSTD_DCtx, dctx_deleter> dctx(ZSTD_createDCtx());
  if (!dctx) throw io_error("cannot decode: out of memory");
  auto window = std::make_unique<std::byte[]>(decode_window_size);
  record_parser parser(on_record);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  bool at_boundary = true;
  std::size_t frame_start = 0;
  bool warned_checksum = false;

  auto frame_label = [&] {
    return "frame " + std::to_string(summary.frames) + " (at byte " +
           std::to_string(frame_start + attached_data_magic_size) + ")";
  };

  for (;;) {
    if (at_boundary) {
      if (parser.done() || in.pos == in.size) break;
      frame_start = in.pos;
      frame_header header;
      const auto result = parse_frame_header(input.subspan(in.pos), header);
      ++summary.frames;
      if (result == frame_header_result::not_a_frame) {
        throw refused_error("the record stream is not complete and the bytes at " + std::to_string(frame_start + 3) +
                            " are not a zstd frame (" + parser.position() + ")");
      }
      if (result != frame_header_result::ok) {
        throw refused_error(frame_label() + (result == frame_header_result::truncated ? " is cut short in its header"
                                                                                       : " has a reserved header bit set"));
      }
      if (!header.skippable) {
        if (header.window_size > (std::uint64_t{1} << frame_window_log_max)) {
          throw refused_error(frame_label() + " needs a window of " + std::to_string(header.window_size) +
                              " bytes, more than the launcher's limit of " +
                              std::to_string(std::uint64_t{1} << frame_window_log_max));
        }
        if (header.dictionary_id != 0) {
          throw refused_error(frame_label() + " needs dictionary " + std::to_string(header.dictionary_id) +
                              "; the launcher loads none");
        }
        if (header.window_size > summary.largest_window) summary.largest_window = header.window_size;
        if (!header.checksum && !warned_checksum && on_warning) {
          on_warning(frame_label() + " has no content checksum");
          warned_checksum = true;
        }
      }
      at_boundary = false;
    }
    ZSTD_outBuffer out{window.get(), decode_window_size, 0};
    const std::size_t result = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(result)) {
      throw refused_error(frame_label() + " does not decode: " + ZSTD_getErrorName(result) + " (" +
                          parser.position() + ")");
    }
    parser.feed(window.get(), out.pos);
    if (result == 0) {
      at_boundary = true;
    } else if (in.pos == in.size && out.pos < out.size) {
      throw refused_error("the compressed input ends inside " + frame_label() + " (" + parser.position() + ")");
    }
  }
  if (!parser.done()) {
    throw refused_error("the record stream ends before its end marker (" + parser.position() + ")");
  }
  summary.records = parser.records();
  summary.content_bytes = parser.content_bytes();
  summary.stream_bytes = parser.stream_bytes();
  summary.bytes_after_end_marker = parser.after_end();
  summary.trailing_bytes = in.size - in.pos;
  if (summary.bytes_after_end_marker > 0 && on_warning) {
    on_warning(std::to_string(summary.bytes_after_end_marker) +
               " decoded bytes follow the end marker; the launcher never reads them");
  }
  return summary;
}

decode_summary verify_attached_data(std::span<const std::byte> container,
                                    const std::function<void(const decoded_record&)>& on_record,
                                    const std::function<void(const std::string&)>& on_warning) {
  std::map<std::u16string, std::pair<std::size_t, std::u16string>> seen;  // folded -> first index, name
  auto check = [&](const decoded_record& record) {
    if (auto problem = name_problem(record.name)) {
      throw refused_error(record_label(record.index, record.name) + ": the name " + *problem);
    }
    const auto folded = fold_name(record.name);
    auto [it, fresh] = seen.try_emplace(folded, record.index, record.name);
    if (!fresh && on_warning) {
      on_warning(record_label(record.index, record.name) + " has the same name as " +
                 record_label(it->second.first, it->second.second) + "; the later one replaces the earlier");
    }
    if (on_record) on_record(record);
  };
  const auto summary = decode_attached_data(container, check, on_warning);

  // A name used as a file and, in another record, as a directory cannot be unpacked.
  for (const auto& [folded, first] : seen) {
    for (std::size_t pos = folded.find(u'\\'); pos != std::u16string::npos; pos = folded.find(u'\\', pos + 1)) {
      auto clash = seen.find(folded.substr(0, pos));
      if (clash != seen.end()) {
        throw refused_error(record_label(first.first, first.second) + " needs '" + utf8(clash->second.second) +
                            "' as a directory, but " + record_label(clash->second.first, clash->second.second) +
                            " is a file of that name");
      }
    }
  }
  if (auto longest = std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
        return a.second.second.size() < b.second.second.size();
      });
      longest != seen.end() && on_warning) {
    if (auto warning = path_length_warning(longest->second.second)) on_warning(*warning);
  }
  return summary;
}

}  // namespace torvel
