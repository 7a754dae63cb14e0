// Rules for record names: what the launcher can place under its target directory on Windows.
//
// A name is relative, uses backslash separators, and every component is a name that
// Windows accepts for a file or directory: no "." or ".." component, no empty component,
// no component ending in a dot or a space, no reserved device name (payload/device_names.h,
// with or without an extension, any letter case), none of the characters
// < > : " | ? * or controls below U+0020, and at most 1023 UTF-16 units in all. A '/' in a
// stored name is refused as well: the launcher makes directories only at backslashes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvel {

// What is wrong with a name ("has an empty component", ...), or nullopt when it is good.
std::optional<std::string> name_problem(std::u16string_view name);

// Turns a name given as UTF-8 text (an explicit NAME, or a path built from file names)
// into a record name: '/' becomes '\', then the rules above are checked. Throws
// refused_error naming `origin` (the input the name comes from) when the name is refused.
std::u16string make_record_name(std::string_view utf8_name, std::string_view origin);

// Key under which Windows sees two names as the same file: every UTF-16 unit is mapped to
// its simple uppercase form (as NTFS's upcase table does, unit by unit, so units of
// surrogate pairs stay as they are). The mapping is the C.UTF-8 locale's towupper, or ASCII
// only if that locale is missing; on Windows, the system's uppercase mapping (invariant
// locale). The two agree on letters in common use; a rare letter that only one of them
// maps can make two names duplicates on one host only.
std::u16string fold_name(std::u16string_view name);

// Units assumed for a typical target directory,
//   C:\Users\<name>\AppData\Local\Temp\onefile_<pid>_<6 digits>_<11 characters>
// 9 + a 32-unit user name + 20 + 8 + 10 + 1 + 6 + 1 + 11 = 98, rounded up to 100.
inline constexpr std::size_t typical_target_dir_units = 100;
// Paths longer than this many units open only where Windows' long-path support is on.
inline constexpr std::size_t classic_path_max_units = 259;

// A warning when target directory + '\' + name may be too long, with `target_dir_units`
// standing for the target directory: above 4095 units the launcher cannot place the file at
// all; above 259 units only systems with long paths enabled can.
std::optional<std::string> path_length_warning(std::u16string_view name,
                                               std::size_t target_dir_units = typical_target_dir_units);

}  // namespace torvel
