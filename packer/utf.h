// UTF-8 <-> UTF-16 conversion for record names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvel {

// Strict conversion: refuses overlong forms, surrogate code points, values above
// U+10FFFF and truncated sequences (nullopt).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// For display; an unpaired surrogate shows as U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace torvel
