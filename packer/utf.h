// UTF-8 <-> UTF-16 conversion for record names, and paths as UTF-8 text on every host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvel {

// Strict conversion: refuses overlong forms, surrogate code points, values above
// U+10FFFF and truncated sequences (nullopt).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// For display; an unpaired surrogate shows as U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// A path as UTF-8 text, for record names and messages: on Windows its wide form converted,
// elsewhere its bytes as they are.
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text as given on the command line (on Windows without a "\\?\" prefix).
std::filesystem::path path_from_text(const std::string& text);

}  // namespace torvel
