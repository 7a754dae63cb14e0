/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and carries paths to and from
 * UTF-8 strings. The two directions treat bad input differently: reading UTF-8 gives up at the
 * first malformed sequence, while reading UTF-16 puts a replacement in the output and goes on. The
 * path functions leave the encoding work to std::filesystem by way of std::u8string.
 */
#include "packer/utf.h"

#include <cstdint>
#include <cstring>

#include "packer/errors.h"

namespace torvel {

std::string errno_text(int error_number) { return std::strerror(error_number); }

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, extra = 3, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // The last continuation byte sits at i + extra, so this keeps the loop below inside text: a
    // lead of 0xE2 at 0 in a text of 2 bytes gives 0 + 2 >= 2.
    if (extra > 0 && i + extra >= text.size()) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // min is the smallest value that needs this length: C0 80 decodes to 0, below 0x80. Four bytes
    // can carry up to 0x1FFFFF, hence the upper bound.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600; its upper bits, 0x3D, give 0xD83D and its low ten, 0x200, give
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Only this unit is replaced; the next one is still read on its own.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

std::filesystem::path path_from_text(const std::string& text) {
#if defined(_WIN32)
  // "\\?\C:\..." and "\\?\UNC\server\..." name the same files as "C:\..." and
  // "\\server\...". std::filesystem here goes through the C runtime, whose status call
  // fails on such a path (measured under Wine: a folder given so "does not exist"), so the
  // prefix is removed; torvel-pack.exe is long-path aware (its manifest), so long paths
  // work without it where Windows allows them.
  if (text.starts_with("\\\\?\\UNC\\")) return path_from_text("\\\\" + text.substr(8));
  // The UNC form must be tested before this one, as it starts with the same four characters;
  // cutting only those would leave "UNC\server\...", a relative path.
  if (text.starts_with("\\\\?\\")) return path_from_text(text.substr(4));
#endif
  // The char8_t string makes the path constructor read the bytes as UTF-8; on Windows a plain
  // std::string would be read in the process's code page.
  return std::u8string(text.begin(), text.end());
}

}  // namespace torvel
