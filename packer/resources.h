// The application's own identity in the executable: its icon and its version information,
// written as Windows resources beside the launcher's manifest.
//
// Resources are read from the launcher image's resource tree (type, name, language, all by
// number), changed, and written again as a whole resource section for the packer to append
// (see image_writer.h). The launcher's manifest always stays as it is.
// Single-threaded; plain values, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "packer/pe_image.h"

namespace torvel {

inline constexpr std::uint32_t resource_type_icon = 3;
inline constexpr std::uint32_t resource_type_group_icon = 14;
inline constexpr std::uint32_t resource_type_version = 16;
inline constexpr std::uint32_t resource_type_manifest = 24;

struct resource_entry {
  std::uint32_t type = 0;
  std::uint32_t name = 0;
  std::uint16_t language = 0;
  std::vector<std::byte> data;
};

// The resources of an image, in tree order. Throws io_error naming `what` when the tree is
// damaged or names a type or resource by a string (the launcher's never do); with
// named_allowed, such resources are read too, named by the raw directory field.
std::vector<resource_entry> read_resources(std::span<const std::byte> file, const pe_image& image,
                                           const std::string& what, bool named_allowed = false);

// A resource section for these entries placed at `rva`: the directory tree (types, names,
// languages in ascending order), the data entries, then the data, 8-byte aligned.
std::vector<std::byte> write_resource_section(std::vector<resource_entry> entries, std::uint32_t rva);

// One image of an .ico file: its directory fields and its bytes (a PNG, or a bitmap).
struct icon_image {
  std::uint8_t width = 0, height = 0, colors = 0;
  std::uint16_t planes = 0, bit_count = 0;
  std::vector<std::byte> data;
};

// Reads and checks an .ico file: the header (reserved 0, type 1, at least one image), each
// directory entry, and each image lying inside the file and starting as a PNG or a
// BITMAPINFOHEADER. Throws refused_error ("refused icon 'x.ico': ...") when it is not a
// valid icon file, io_error when it cannot be read.
std::vector<icon_image> read_icon_file(const std::filesystem::path& path);
// The same checks on an .ico file's bytes; `name` names it in the refusal.
std::vector<icon_image> parse_icon_file(std::span<const std::byte> file, const std::string& name);

// The sizes (width, height; 256 for 0) of the images an icon group resource lists; nullopt
// when the group is damaged.
std::optional<std::vector<std::pair<unsigned, unsigned>>> icon_group_sizes(std::span<const std::byte> group);

// Replaces the icon group and icon images with `icon` (group 1, images numbered from 1, the
// language of the launcher's group).
void replace_icon(std::vector<resource_entry>& entries, const std::vector<icon_image>& icon);

// Version information: string values under their standard names, in the order given.
struct version_info {
  std::vector<std::pair<std::string, std::string>> strings;
};

// The string names Windows shows: CompanyName, FileDescription, FileVersion, InternalName,
// LegalCopyright, OriginalFilename, ProductName, ProductVersion, and Comments,
// LegalTrademarks, PrivateBuild, SpecialBuild.
bool is_version_string_name(const std::string& name);

// Adds one --version-info KEY=VALUE argument; refuses (refused_error) a missing '=', an
// unknown name, a name given twice, and text that is not valid UTF-8 or holds a NUL.
void add_version_string(version_info& info, const std::string& argument);

// Every block of the version resource, the whole included, carries its length in 16 bits.
inline constexpr std::size_t version_resource_max_bytes = 0xFFFF;

// The version resource (VS_VERSIONINFO): the fixed file and product versions from FileVersion
// and ProductVersion when they are of the form a.b.c.d (each 0-65535), the strings in one
// table for U.S. English, Unicode (040904B0). Refuses (refused_error) strings that together
// do not fit in version_resource_max_bytes, naming the longest value's key and the limit.
std::vector<std::byte> version_resource(const version_info& info);

// The strings of a version resource's string tables (key, value), in order; nullopt when a
// block's length runs past its parent or the data.
std::optional<std::vector<std::pair<std::string, std::string>>> read_version_strings(std::span<const std::byte> data);

// Adds the version resource (name 1, language neutral), replacing any there is.
void set_version(std::vector<resource_entry>& entries, const version_info& info);

// A program's own identity, which a program packed with --run gives the executable when the
// developer gives none: the images of its first icon group (empty when it has none) and its
// version resource as it is (empty when it has none).
struct program_identity {
  std::vector<icon_image> icon;
  std::vector<std::byte> version;
};

// nullopt when the program's resources can't be read (a damaged tree, an icon group naming an
// image that is not there): the executable then keeps the launcher's.
std::optional<program_identity> read_program_identity(std::span<const std::byte> file);

// Sets the progress resource (progress_resource_type and _name, language neutral; see
// payload/attached_data_format.h) to data, replacing any there is.
void set_progress_resource(std::vector<resource_entry>& entries, std::vector<std::byte> data);

// Sets the version resource (name 1, language neutral) to data as it is, replacing any there is.
void set_version_resource(std::vector<resource_entry>& entries, std::vector<std::byte> data);

}  // namespace torvel
