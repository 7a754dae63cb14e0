/*
 * Reads, edits and rebuilds the resource section of a PE executable, and parses or builds the icon
 * and version data kept in it. read_resources flattens the tree of types, names and languages into
 * a list of entries; the replace and set functions edit that list; write_resource_section makes a
 * tree of it again, with data addresses that hold only for the RVA it is given. Damage in a tree
 * being read or in an icon file is thrown as an error that gives the cause, while the readers of
 * version strings and of a program's identity answer nullopt.
 */
#include "packer/resources.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "packer/errors.h"
#include "packer/utf.h"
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
// Overwrites bytes that `out` already holds and never grows it, so the place must have been
// appended or resized beforehand.
void set16(std::vector<std::byte>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::byte>(v & 0xFF);
  out[at + 1] = static_cast<std::byte>(v >> 8);
}
void set32(std::vector<std::byte>& out, std::size_t at, std::uint32_t v) {
  set16(out, at, static_cast<std::uint16_t>(v & 0xFFFF));
  set16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// The padding counts from the start of `out`. A version block padded on its own stays aligned
// inside its parent because the parent inserts it at a multiple of 4.
void pad_to(std::vector<std::byte>& out, std::size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(std::byte{0});
}

// In the second field of a directory entry this bit tells a further directory from a data entry;
// in the first field it tells a string name from a numeric id.
constexpr std::uint32_t subdirectory_bit = 0x80000000u;
constexpr std::size_t directory_header_size = 16;
constexpr std::size_t directory_entry_size = 8;
constexpr std::size_t data_entry_size = 16;
constexpr std::size_t max_resources = 4096;
// A tree of max_resources leaves without empty directories has at most this many directory
// entries (types, names, languages); a tree whose directories hold more is refused before its
// walk grows. With every directory read at most once, this bounds the whole walk.
constexpr std::size_t max_directory_entries = 3 * max_resources;

// ---- Reading the launcher's tree ----

class tree_reader {
 public:
  // named_allowed: resources named by a string are read too, their name the directory entry's
  // raw field (subdirectory_bit set), in the directory's order (a program's own tree).
  tree_reader(std::span<const std::byte> section, std::uint32_t section_rva, const std::string& what,
              bool named_allowed = false)
      : section_(section), rva_(section_rva), what_(what), named_allowed_(named_allowed) {}

  // Walks the three levels and appends one entry per leaf, so `out` may already hold entries and
  // they count towards the limit. The limit is tested before data() copies the next leaf.
  void read(std::vector<resource_entry>& out) {
    for (const auto& [type, types] : directory(0, 0)) {
      for (const auto& [name, names] : directory(types, 1)) {
        for (const auto& [language, leaf] : directory(names, 2)) {
          // Each directory is read once (directory), but its entries may all point at one
          // data entry.
          if (out.size() == max_resources)
            damaged("it holds more than " + std::to_string(max_resources) + " resources");
          out.push_back({type, name, static_cast<std::uint16_t>(language), data(leaf)});
        }
      }
    }
  }

 private:
  [[noreturn]] void damaged(const std::string& why) const {
    throw io_error(what_ + " has a resource tree torvel-pack cannot read: " + why);
  }
  // Compares the size with what is left after the offset instead of adding the two, so a huge
  // value cannot wrap round. With a section of 100 bytes, offset 96 and size 8 fail because only 4
  // bytes are left.
  void need(std::uint64_t offset, std::uint64_t size) const {
    if (offset > section_.size() || size > section_.size() - offset) damaged("an offset lies outside the section");
  }

  // The (id, offset) entries of the directory at `offset`, at tree level `level` (0 types,
  // 1 names, 2 languages; only the last points at data). A directory is read once: in a tree
  // every directory has one parent, and entries that all lead to one directory (which a
  // crafted file of 1 MiB can repeat some 10^10 times) are refused at the second, as are
  // directories that together hold more than max_directory_entries entries.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> directory(std::uint32_t offset, int level) {
    // The header must be known to lie inside the section before the two counts are read from it,
    // and the entries are checked separately once their number is known.
    need(offset, directory_header_size);
    if (!directories_read_.insert(offset).second) {
      damaged("two entries lead to the directory at offset " + std::to_string(offset));
    }
    const std::byte* d = section_.data() + offset;
    const std::uint16_t named = read_u16(d + 12);
    const std::uint16_t ids = read_u16(d + 14);
    if (named != 0 && !named_allowed_) damaged("it names a resource by a string");
    // Named entries come first in a directory, then those with an id.
    const std::uint32_t count = std::uint32_t{named} + ids;
    // The running total covers all directories of the walk and is tested before this directory's
    // entries are collected, so a large count costs no memory.
    entries_read_ += count;
    if (entries_read_ > max_directory_entries) {
      damaged("its directories hold more than " + std::to_string(max_directory_entries) + " entries");
    }
    need(offset + directory_header_size, std::uint64_t{count} * directory_entry_size);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::byte* e = d + directory_header_size + directory_entry_size * i;
      const std::uint32_t target = read_u32(e + 4);
      // Levels 0 and 1 must lead to directories and level 2 to data. Either mismatch is refused,
      // so the recursion in read() has a fixed depth and a leaf is never parsed as a directory.
      if (((target & subdirectory_bit) != 0) != (level < 2)) damaged("the tree is not three levels deep");
      // The first field is passed on raw. For a string name it holds the top bit and an offset
      // into this section, so it has no meaning once the entry is moved to another tree.
      entries.emplace_back(read_u32(e), target & ~subdirectory_bit);
    }
    return entries;
  }

  // Unlike the offsets in directories, a data entry holds an RVA, so the section's own RVA is
  // taken off first. With the section at 0x5000, data at RVA 0x5120 starts at offset 0x120. The
  // bytes are copied, so entries outlive the file buffer.
  std::vector<std::byte> data(std::uint32_t offset) const {
    need(offset, data_entry_size);
    const std::byte* e = section_.data() + offset;
    const std::uint32_t rva = read_u32(e);
    const std::uint32_t size = read_u32(e + 4);
    if (rva < rva_) damaged("resource data lies outside the section");
    need(rva - rva_, size);
    const std::byte* begin = section_.data() + (rva - rva_);
    return {begin, begin + size};
  }

  std::span<const std::byte> section_;
  std::uint32_t rva_;
  std::string what_;
  bool named_allowed_;
  std::set<std::uint32_t> directories_read_;  // offsets of the directories read so far
  std::size_t entries_read_ = 0;              // their entries, added up
};

// ---- Icon files ----

bool starts_with(std::span<const std::byte> data, std::initializer_list<unsigned char> prefix) {
  if (data.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (unsigned char c : prefix) {
    if (data[i++] != static_cast<std::byte>(c)) return false;
  }
  return true;
}

// ---- Version information ----

const char* const version_string_names[] = {"CompanyName",    "FileDescription",  "FileVersion",  "InternalName",
                                            "LegalCopyright", "OriginalFilename", "ProductName",  "ProductVersion",
                                            "Comments",       "LegalTrademarks",  "PrivateBuild", "SpecialBuild"};

// "a.b.c.d", each part 0-65535: the two 32-bit halves of a fixed version.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fixed_version(const std::string& text) {
  std::array<std::uint32_t, 4> parts{};
  std::size_t part = 0, digits = 0;
  for (char c : text) {
    if (c == '.') {
      // Refuses an empty part, as in "1..2.3", and a fourth dot, which would make `part` index
      // past the array.
      if (digits == 0 || ++part == 4) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 5) {
      // At most five digits are taken, so a part never exceeds 99999 before the range test and the
      // multiplication cannot overflow. 65535 passes and 65536 is refused.
      parts[part] = parts[part] * 10 + static_cast<std::uint32_t>(c - '0');
      if (parts[part] > 0xFFFF) return std::nullopt;
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (part != 3 || digits == 0) return std::nullopt;
  return std::pair{(parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]};
}

std::vector<std::byte> utf16z(const std::string& text) {
  std::vector<std::byte> out;
  const std::u16string units = utf8_to_utf16(text).value_or(u"");  // checked when the value was given
  for (char16_t unit : units) put16(out, unit);
  // The terminator is part of the result, so callers that derive a length from its size count it
  // too.
  put16(out, 0);
  return out;
}

// One block of the version resource: wLength, wValueLength, wType, the key (UTF-16, zero
// ended), padding to 4, the value, then the children each starting at a multiple of 4.
// wLength counts everything but the padding after the last byte.
std::vector<std::byte> version_block(const std::string& key, const std::vector<std::byte>& value,
                                     std::uint16_t value_length, bool text,
                                     const std::vector<std::vector<std::byte>>& children) {
  std::vector<std::byte> out;
  // A placeholder for wLength, filled in at the end when the size is known. For the key "Comments"
  // and the value "Hi", the header and key take 6 + 18 = 24 bytes, the value needs no padding and
  // adds 6, and wLength becomes 30; the next sibling then starts at 32.
  put16(out, 0);
  put16(out, value_length);
  put16(out, text ? 1 : 0);
  const auto k = utf16z(key);
  out.insert(out.end(), k.begin(), k.end());
  // An empty value adds no padding of its own; the first child brings the padding it needs.
  if (!value.empty()) {
    pad_to(out, 4);
    out.insert(out.end(), value.begin(), value.end());
  }
  for (const auto& child : children) {
    pad_to(out, 4);
    out.insert(out.end(), child.begin(), child.end());
  }
  // A block over 16 bits makes its parents longer still: version_resource refuses the whole.
  set16(out, 0, static_cast<std::uint16_t>(std::min<std::size_t>(out.size(), version_resource_max_bytes)));
  return out;
}

}  // namespace

std::vector<resource_entry> read_resources(std::span<const std::byte> file, const pe_image& image,
                                           const std::string& what, bool named_allowed) {
  std::vector<resource_entry> entries;
  // No slot for a resource directory, or a zero RVA in it, means an executable without resources:
  // the result is an empty list and not an error. `image` must describe this same `file`, since
  // its offsets are used as they are.
  if (image.directory_count <= pe_directory_resource) return entries;
  const std::byte* directory =
      file.data() + image.optional_offset + pe_opt_plus_directories + 8 * pe_directory_resource;
  const std::uint32_t rva = read_u32(directory);
  if (rva == 0) return entries;
  for (const auto& s : image.sections) {
    // Matches against the section's raw size because the bytes must be present in the file, not
    // just in memory once loaded. The address is compared first, so the subtraction cannot wrap.
    if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) {
      // The span starts at the resource directory and not at the section, because offsets within
      // the tree count from its root. It runs to the end of the section's raw data; the size
      // stored in the directory slot is not used.
      const auto section =
          file.subspan(s.raw_offset + (rva - s.virtual_address), s.raw_size - (rva - s.virtual_address));
      tree_reader(section, rva, what, named_allowed).read(entries);
      return entries;
    }
  }
  throw io_error(what + " has a resource directory outside its sections");
}

// Expects numeric ids, as every directory is written with a count of id entries alone, and one
// entry for each combination of type, name and language. `rva` is where the result will be mapped;
// placed elsewhere, its data entries would point to the wrong addresses.
std::vector<std::byte> write_resource_section(std::vector<resource_entry> entries, std::uint32_t rva) {
  // Windows expects directory entries in ascending order. The maps below give that order, and
  // sorting the list as well puts data entries and data in the order of the leaves.
  std::sort(entries.begin(), entries.end(), [](const resource_entry& a, const resource_entry& b) {
    return std::tie(a.type, a.name, a.language) < std::tie(b.type, b.name, b.language);
  });
  // type -> name -> language -> entry index
  std::map<std::uint32_t, std::map<std::uint32_t, std::map<std::uint16_t, std::size_t>>> tree;
  for (std::size_t i = 0; i < entries.size(); ++i) tree[entries[i].type][entries[i].name][entries[i].language] = i;

  // Sizes first: directories, then data entries, then the data.
  std::size_t directories = directory_header_size + directory_entry_size * tree.size();
  for (const auto& [type, names] : tree) {
    directories += directory_header_size + directory_entry_size * names.size();
    for (const auto& [name, languages] : names) {
      directories += directory_header_size + directory_entry_size * languages.size();
    }
  }
  const std::size_t data_entries = directories;
  std::size_t data_at = data_entries + data_entry_size * entries.size();
  data_at = (data_at + 7) & ~std::size_t{7};

  std::vector<std::byte> out;
  out.reserve(data_at);
  // Appends a zeroed header with room for `count` entries and returns the offset of the first
  // slot. It works with offsets and not pointers because later growth may move the vector.
  auto directory = [&](std::size_t count) {
    const std::size_t at = out.size();
    out.resize(at + directory_header_size);  // no characteristics, time stamp or version
    set16(out, at + 14, static_cast<std::uint16_t>(count));
    out.resize(out.size() + directory_entry_size * count);
    return at + directory_header_size;
  };
  auto entry = [&](std::size_t at, std::uint32_t id, std::uint32_t target) {
    set32(out, at, id);
    set32(out, at + 4, target);
  };
  const std::size_t root = directory(tree.size());
  std::size_t type_index = 0;
  for (const auto& [type, names] : tree) {
    // out.size() is taken before the child directory is appended, so it is exactly where the child
    // will start. This line must stay ahead of the directory() call that follows.
    entry(root + directory_entry_size * type_index++, type, static_cast<std::uint32_t>(out.size()) | subdirectory_bit);
    const std::size_t name_dir = directory(names.size());
    std::size_t name_index = 0;
    for (const auto& [name, languages] : names) {
      entry(name_dir + directory_entry_size * name_index++, name,
            static_cast<std::uint32_t>(out.size()) | subdirectory_bit);
      const std::size_t language_dir = directory(languages.size());
      std::size_t language_index = 0;
      for (const auto& [language, index] : languages) {
        // Without the subdirectory bit, the target is a data entry. `index` is the position in the
        // sorted list, the same one the last loop uses to fill those entries.
        entry(language_dir + directory_entry_size * language_index++, language,
              static_cast<std::uint32_t>(data_entries + data_entry_size * index));
      }
    }
  }
  // Makes room for the data entries and the padding after them. The fields not set below, code
  // page and reserved, stay zero.
  out.resize(data_at);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t e = data_entries + data_entry_size * i;
    // The address must be taken before the data is appended. With an RVA of 0x8000 and the first
    // data at offset 88, it is 0x8058. Padding after each resource keeps the next start a multiple
    // of 8, and the size field leaves the padding out.
    set32(out, e, rva + static_cast<std::uint32_t>(out.size()));
    set32(out, e + 4, static_cast<std::uint32_t>(entries[i].data.size()));
    out.insert(out.end(), entries[i].data.begin(), entries[i].data.end());
    pad_to(out, 8);
  }
  return out;
}

std::vector<icon_image> read_icon_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A path that does not exist is refused as a wrong argument, while a file that is there but
  // cannot be opened is an I/O error.
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      throw refused_error("refused icon '" + path_text(path) + "': no such file");
    }
    throw io_error("cannot read '" + path_text(path) + "'");
  }
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_icon_file({reinterpret_cast<const std::byte*>(raw.data()), raw.size()}, path_text(path));
}

std::vector<icon_image> parse_icon_file(std::span<const std::byte> file, const std::string& name) {
  auto refuse = [&](const std::string& why) {
    return refused_error("refused icon '" + name + "': not a valid .ico file (" + why + ")");
  };
  // The header is a zero word, the type 1 for icons (cursors have 2) and the number of images; a
  // directory of 16 bytes per image follows.
  if (file.size() < 6 || read_u16(file.data()) != 0 || read_u16(file.data() + 2) != 1) {
    throw refuse("no icon header");
  }
  const std::uint16_t count = read_u16(file.data() + 4);
  if (count == 0) throw refuse("no images");
  if (file.size() < 6 + 16 * std::size_t{count}) throw refuse("the image directory is cut short");
  std::vector<icon_image> images;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::byte* e = file.data() + 6 + 16 * std::size_t{i};
    const std::uint32_t size = read_u32(e + 8);
    const std::uint32_t offset = read_u32(e + 12);
    const std::string which = "image " + std::to_string(i + 1);
    // The offset is tested before it is subtracted, so neither a huge offset nor a huge size can
    // wrap round and pass.
    if (size == 0 || offset > file.size() || size > file.size() - offset)
      throw refuse(which + " lies outside the file");
    const auto data = file.subspan(offset, size);
    // The kind is told from the data itself: the eight-byte PNG signature, or a bitmap header that
    // gives its own size as 40.
    const bool png = starts_with(data, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
    const bool bitmap = data.size() >= 40 && read_u32(data.data()) == 40;
    if (!png && !bitmap) throw refuse(which + " is neither a PNG nor a bitmap");
    // Width and height are kept as stored, with 0 for 256, because the icon group uses the same
    // one-byte form.
    images.push_back({std::to_integer<std::uint8_t>(e[0]), std::to_integer<std::uint8_t>(e[1]),
                      std::to_integer<std::uint8_t>(e[2]), read_u16(e + 4), read_u16(e + 6),
                      std::vector<std::byte>(data.begin(), data.end())});
  }
  return images;
}

// Entries in a group resource take 14 bytes and not the 16 of an icon file, as a two-byte resource
// id replaces the four-byte file offset. A group that counts no images gives an empty list, while
// a damaged one gives nullopt.
std::optional<std::vector<std::pair<unsigned, unsigned>>> icon_group_sizes(std::span<const std::byte> group) {
  if (group.size() < 6 || read_u16(group.data()) != 0 || read_u16(group.data() + 2) != 1) return std::nullopt;
  const std::size_t count = read_u16(group.data() + 4);
  if (group.size() - 6 < count * 14) return std::nullopt;
  std::vector<std::pair<unsigned, unsigned>> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::byte* e = group.data() + 6 + 14 * i;
    // 0 stands for 256 in the one-byte width and height.
    const unsigned width = std::to_integer<unsigned>(e[0]), height = std::to_integer<unsigned>(e[1]);
    sizes.emplace_back(width ? width : 256, height ? height : 256);
  }
  return sizes;
}

void replace_icon(std::vector<resource_entry>& entries, const std::vector<icon_image>& icon) {
  // The language must be read before the old entries are erased. With several groups the last one
  // decides, and with none it stays 0.
  std::uint16_t language = 0;
  for (const auto& e : entries) {
    if (e.type == resource_type_group_icon) language = e.language;
  }
  // All old images and groups go, since the new images are numbered from 1 again and would
  // otherwise share ids with those left behind.
  std::erase_if(entries, [](const resource_entry& e) {
    return e.type == resource_type_icon || e.type == resource_type_group_icon;
  });
  std::vector<std::byte> group;
  put16(group, 0);
  put16(group, 1);
  put16(group, static_cast<std::uint16_t>(icon.size()));
  for (std::size_t i = 0; i < icon.size(); ++i) {
    const auto& image = icon[i];
    group.push_back(std::byte{image.width});
    group.push_back(std::byte{image.height});
    group.push_back(std::byte{image.colors});
    group.push_back(std::byte{0});
    put16(group, image.planes);
    put16(group, image.bit_count);
    put32(group, static_cast<std::uint32_t>(image.data.size()));
    // This id ties the group entry to the icon resource added in the next statement. Both count
    // from 1, so the first image is icon 1.
    put16(group, static_cast<std::uint16_t>(i + 1));
    entries.push_back({resource_type_icon, static_cast<std::uint32_t>(i + 1), language, image.data});
  }
  entries.push_back({resource_type_group_icon, 1, language, std::move(group)});
}

bool is_version_string_name(const std::string& name) {
  return std::find(std::begin(version_string_names), std::end(version_string_names), name) !=
         std::end(version_string_names);
}

// Splits at the first '=', so "Comments=a=b" sets Comments to "a=b". An empty value is accepted,
// and the key must match a listed name exactly, including case. `info` changes only after every
// check has passed.
void add_version_string(version_info& info, const std::string& argument) {
  const auto eq = argument.find('=');
  if (eq == std::string::npos) {
    throw refused_error("refused --version-info '" + argument + "': give KEY=VALUE");
  }
  const std::string key = argument.substr(0, eq);
  const std::string value = argument.substr(eq + 1);
  if (!is_version_string_name(key)) {
    std::string names;
    for (const char* n : version_string_names) names += std::string(names.empty() ? "" : ", ") + n;
    throw refused_error("refused --version-info '" + argument + "': '" + key + "' is not one of " + names);
  }
  for (const auto& [k, v] : info.strings) {
    if (k == key) throw refused_error("refused --version-info '" + argument + "': " + key + " is given twice");
  }
  if (!utf8_to_utf16(value)) throw refused_error("refused --version-info '" + argument + "': not valid UTF-8");
  // Windows reads a value up to its first NUL: the rest would be lost.
  if (value.find('\0') != std::string::npos) {
    throw refused_error("refused --version-info " + key + ": its value contains a NUL character");
  }
  info.strings.emplace_back(key, value);
}

std::vector<std::byte> version_resource(const version_info& info) {
  std::pair<std::uint32_t, std::uint32_t> file_version{0, 0}, product_version{0, 0};
  std::vector<std::vector<std::byte>> strings;
  for (const auto& [key, value] : info.strings) {
    // A value that is not four numbers is still stored as text, but leaves the numeric version at
    // 0.0.0.0.
    if (key == "FileVersion") file_version = fixed_version(value).value_or(file_version);
    if (key == "ProductVersion") product_version = fixed_version(value).value_or(product_version);
    const auto text = utf16z(value);
    // The length of a text value counts UTF-16 units with the terminator: "1.0" takes 8 bytes and
    // is given as 4.
    strings.push_back(version_block(key, text, static_cast<std::uint16_t>(text.size() / 2), true, {}));
  }
  std::vector<std::byte> fixed;
  put32(fixed, 0xFEEF04BD);  // signature
  put32(fixed, 0x00010000);  // structure version 1.0
  put32(fixed, file_version.first);
  put32(fixed, file_version.second);
  put32(fixed, product_version.first);
  put32(fixed, product_version.second);
  put32(fixed, 0x3F);        // flags mask
  put32(fixed, 0);           // flags
  put32(fixed, 0x00040004);  // VOS_NT_WINDOWS32
  put32(fixed, 1);           // VFT_APP
  put32(fixed, 0);           // subtype
  put32(fixed, 0);           // date
  put32(fixed, 0);
  std::vector<std::byte> translation;
  put16(translation, 0x0409);  // U.S. English
  put16(translation, 0x04B0);  // Unicode
  // The key spells the language and code page of `translation` in hexadecimal. Programs build the
  // path to the strings from that pair, so the two must be changed together.
  const auto table = version_block("040904B0", {}, 0, true, strings);
  const auto string_info = version_block("StringFileInfo", {}, 0, true, {table});
  // The value is binary, so its length of 4 is in bytes.
  const auto var = version_block("Translation", translation, 4, false, {});
  const auto var_info = version_block("VarFileInfo", {}, 0, true, {var});
  auto resource =
      version_block("VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(fixed.size()), false, {string_info, var_info});
  if (resource.size() > version_resource_max_bytes) {
    // The fixed parts are small, so only strings can exceed the limit and there is one to name
    // here. Lengths are compared in UTF-16 units, as stored, and not in the UTF-8 bytes of the
    // argument.
    const auto longest = std::max_element(info.strings.begin(), info.strings.end(), [](const auto& a, const auto& b) {
      return utf8_to_utf16(a.second).value_or(u"").size() < utf8_to_utf16(b.second).value_or(u"").size();
    });
    throw refused_error("refused --version-info " + longest->first + ": its value is " +
                        std::to_string(utf8_to_utf16(longest->second).value_or(u"").size()) +
                        " UTF-16 units, and the version information would take " + std::to_string(resource.size()) +
                        " bytes, more than its limit of " + std::to_string(version_resource_max_bytes) +
                        " (its lengths are 16-bit)");
  }
  return resource;
}

namespace {

// One block of a version resource, read from `data` at `at`: its key, its value and where its
// children lie; nullopt when any length runs past the data or past its parent.
struct version_block_view {
  std::u16string key;
  std::span<const std::byte> value;
  bool text = false;
  std::size_t children = 0;  // offset of the first child
  std::size_t end = 0;       // offset after the block
};

std::optional<version_block_view> read_version_block(std::span<const std::byte> data, std::size_t at) {
  if (at > data.size() || data.size() - at < 6) return std::nullopt;
  const std::size_t length = read_u16(data.data() + at);
  const std::size_t value_length = read_u16(data.data() + at + 2);
  const std::uint16_t type = read_u16(data.data() + at + 4);
  // A block must at least hold its own header and end within the data given. The minimum of 6 also
  // makes the subtraction in the key loop valid and keeps version_children moving forward.
  if (length < 6 || length > data.size() - at || type > 1) return std::nullopt;
  version_block_view block;
  block.end = at + length;
  block.text = type == 1;
  std::size_t p = at + 6;
  for (;;) {
    // Two bytes must be left before each unit is read, so a key without a terminator ends at the
    // block's end with nullopt.
    if (block.end - p < 2) return std::nullopt;
    const char16_t unit = read_u16(data.data() + p);
    p += 2;
    if (unit == 0) break;
    block.key.push_back(unit);
  }
  // Rounds the offset within `data`, not within the block. The key "Translation" in a block at 0
  // ends at 6 + 24 = 30, so its value starts at 32. The result may pass the block's end, which is
  // why it is tested before a value is taken.
  p = (p + 3) & ~std::size_t{3};
  // A text value counts UTF-16 units, a binary one bytes.
  const std::size_t value_bytes = block.text ? value_length * 2 : value_length;
  if (value_bytes > 0) {
    if (p > block.end || value_bytes > block.end - p) return std::nullopt;
    block.value = data.subspan(p, value_bytes);
    p += value_bytes;
  }
  // The final padding is not counted in the block's length, so rounding may step over its end. If
  // the value ends at 50 and so does the block, 52 is brought back to 50 and the block has no
  // children.
  block.children = std::min((p + 3) & ~std::size_t{3}, block.end);
  return block;
}

// The children of a block, in order; nullopt when one is damaged.
std::optional<std::vector<version_block_view>> version_children(std::span<const std::byte> data,
                                                                const version_block_view& parent) {
  std::vector<version_block_view> children;
  for (std::size_t at = parent.children; at < parent.end;) {
    // The data is cut at the parent's end, so a child that claims more is damaged, while offsets
    // still count from the start of the resource.
    auto child = read_version_block(data.first(parent.end), at);
    if (!child) return std::nullopt;
    // The next child starts at a multiple of 4. After the last one this may lie past the parent's
    // end, which ends the loop.
    at = (child->end + 3) & ~std::size_t{3};
    children.push_back(std::move(*child));
  }
  return children;
}

}  // namespace

// Follows the root through its StringFileInfo blocks to the tables and their strings. Strings of
// all tables go into one list, so a key can appear more than once when there are several
// languages. One damaged block makes the whole result nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> read_version_strings(std::span<const std::byte> data) {
  const auto root = read_version_block(data, 0);
  if (!root || root->key != u"VS_VERSION_INFO") return std::nullopt;
  const auto files = version_children(data, *root);
  if (!files) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> strings;
  for (const auto& file_info : *files) {
    if (file_info.key != u"StringFileInfo") continue;
    const auto tables = version_children(data, file_info);
    if (!tables) return std::nullopt;
    for (const auto& table : *tables) {
      const auto entries = version_children(data, table);
      if (!entries) return std::nullopt;
      for (const auto& entry : *entries) {
        std::u16string value;
        // Reads whole units from the value's bytes, and an odd last byte is ignored.
        for (std::size_t i = 0; i + 1 < entry.value.size(); i += 2) value.push_back(read_u16(entry.value.data() + i));
        while (!value.empty() && value.back() == 0) value.pop_back();
        strings.emplace_back(utf16_to_utf8(entry.key), utf16_to_utf8(value));
      }
    }
  }
  return strings;
}

// Takes the icon and version from a 64-bit program in a form replace_icon and set_version_resource
// accept. A program without resources gives an empty identity; nullopt means another kind of file
// or damaged resources.
std::optional<program_identity> read_program_identity(std::span<const std::byte> file) {
  std::string why;
  const auto image = parse_pe(file, why);
  if (!image || image->optional_magic != pe_optional_magic_pe32_plus) return std::nullopt;
  std::vector<resource_entry> entries;
  try {
    // String names are allowed because a program's own tree may use them. Their raw fields have
    // the top bit set, so they never equal the 16-bit image ids looked up below.
    entries = read_resources(file, *image, "the program", true);
  } catch (const io_error&) {
    return std::nullopt;
  }
  program_identity identity;
  // The first group in the tree is the one Windows shows for the file.
  const auto group = std::find_if(entries.begin(), entries.end(),
                                  [](const resource_entry& e) { return e.type == resource_type_group_icon; });
  constexpr std::size_t group_header = 6, group_entry = 14;
  if (group != entries.end() && group->data.size() >= group_header) {
    const std::uint16_t count = read_u16(group->data.data() + 4);
    // All group entries must be present before the loop reads them; a group cut short gives up the
    // whole identity instead of a partial icon.
    if (group->data.size() < group_header + std::size_t{count} * group_entry) return std::nullopt;
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::byte* e = group->data.data() + group_header + group_entry * i;
      const std::uint16_t id = read_u16(e + 12);
      // The group holds sizes and ids, and the pixels lie in separate icon resources found by id.
      // An id without such a resource gives nullopt.
      const auto image_entry = std::find_if(entries.begin(), entries.end(), [&](const resource_entry& r) {
        return r.type == resource_type_icon && r.name == id;
      });
      if (image_entry == entries.end()) return std::nullopt;
      icon_image icon;
      icon.width = std::to_integer<std::uint8_t>(e[0]);
      icon.height = std::to_integer<std::uint8_t>(e[1]);
      icon.colors = std::to_integer<std::uint8_t>(e[2]);
      icon.planes = read_u16(e + 4);
      icon.bit_count = read_u16(e + 6);
      icon.data = image_entry->data;
      identity.icon.push_back(std::move(icon));
    }
  }
  const auto version = std::find_if(entries.begin(), entries.end(),
                                    [](const resource_entry& e) { return e.type == resource_type_version; });
  // The version is copied as raw bytes, without being parsed or checked here.
  if (version != entries.end()) identity.version = version->data;
  return identity;
}

// Removes version resources of every name and language, so the new one, under name 1 and neutral
// language 0, is the only one left. The bytes are taken as finished.
void set_version_resource(std::vector<resource_entry>& entries, std::vector<std::byte> data) {
  std::erase_if(entries, [](const resource_entry& e) { return e.type == resource_type_version; });
  entries.push_back({resource_type_version, 1, 0, std::move(data)});
}

void set_progress_resource(std::vector<resource_entry>& entries, std::vector<std::byte> data) {
  // Erases by type and name together, so other resources of the same type stay. Calling it again
  // replaces the earlier data instead of adding a second entry.
  std::erase_if(entries, [](const resource_entry& e) {
    return e.type == progress_resource_type && e.name == progress_resource_name;
  });
  entries.push_back({progress_resource_type, progress_resource_name, 0, std::move(data)});
}

// Replaces the version as set_version_resource does, but builds the bytes from the given strings,
// and so can throw refused_error when they are too long.
void set_version(std::vector<resource_entry>& entries, const version_info& info) {
  std::erase_if(entries, [](const resource_entry& e) { return e.type == resource_type_version; });
  entries.push_back({resource_type_version, 1, 0, version_resource(info)});
}

}  // namespace torvel
