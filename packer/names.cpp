/*
 * Checks and normalises the names under which files are recorded. make_record_name converts UTF-8
 * to UTF-16, turns '/' into '\' and hands the result to name_problem, whose text becomes part of
 * the exception's message. fold_name and path_length_warning work on names already in UTF-16 and
 * do not repeat those checks: one gives a key for comparing names without regard to case, the
 * other estimates the length of the unpacked path.
 */
#include "packer/names.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <clocale>
#include <cwctype>
#include <locale.h>
#endif

#include "packer/errors.h"
#include "packer/utf.h"
#include "payload/attached_data_format.h"
#include "payload/device_names.h"

namespace torvel {

// The first broken rule decides the message, so the order of the tests matters. "C:\x" is reported
// as drive-qualified, although the character loop further down would also refuse its ':'. Each
// text is a phrase that reads on after the quoted name.
std::optional<std::string> name_problem(std::u16string_view name) {
  if (name.empty()) return "is empty";
  if (name.size() > record_name_max_units) {
    return "is longer than " + std::to_string(record_name_max_units) + " UTF-16 units (" + std::to_string(name.size()) +
           ")";
  }
  if (name.size() >= 2 && name[1] == u':' &&
      ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'))) {
    return "is drive-qualified";
  }
  if (name.front() == u'\\' || name.front() == u'/') return "starts with a separator (absolute path)";
  for (char16_t c : name) {
    if (c == u':') return "contains ':'";
    if (c < 0x20) return "contains a control character";
    if (c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*') {
      // The cast loses nothing, since c is one of six ASCII characters here.
      return std::string("contains '") + static_cast<char>(c) + "', which Windows does not allow";
    }
    if (c == u'/') return "contains '/' (separators are backslashes)";
  }
  // Tested before the split so that "a\" gets this message; the loop below would call it an empty
  // component.
  if (name.back() == u'\\') return "ends with a separator";
  std::size_t start = 0;
  // Takes one component per pass. For "a\b", size 3, the first pass covers units 0 to 1 and sets
  // start to 2; the second finds no separator, takes "b" and sets start to 4, which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find(u'\\', start);
    if (end == std::u16string_view::npos) end = name.size();
    const auto component = name.substr(start, end - start);
    if (component.empty()) return "has an empty component";
    if (component == u"." || component == u"..") return "has a '.' or '..' component";
    // Windows drops trailing dots and spaces from a component, so "a." and "a" would end up as the
    // same file.
    if (component.back() == u'.' || component.back() == u' ') {
      return "has a component ending in a dot or space ('" + utf16_to_utf8(component) + "')";
    }
    if (is_reserved_device_name(component.data(), component.size())) {
      return "uses the reserved device name '" + utf16_to_utf8(component) + "'";
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::u16string make_record_name(std::string_view utf8_name, std::string_view origin) {
  auto converted = utf8_to_utf16(utf8_name);
  if (!converted) {
    throw refused_error("refused " + std::string(origin) + ": its name is not valid UTF-8");
  }
  for (char16_t& c : *converted) {
    if (c == u'/') c = u'\\';
  }
  // Separators are already converted, so "/x" arrives as "\x" and is refused as absolute. The
  // message quotes the name as the caller spelled it.
  if (auto problem = name_problem(*converted)) {
    throw refused_error("refused " + std::string(origin) + ": name '" + std::string(utf8_name) + "' " + *problem);
  }
  return *converted;
}

#if defined(_WIN32)
// On Windows the system's own uppercase mapping of the invariant locale, unit by unit.
std::u16string fold_name(std::u16string_view name) {
  std::u16string out;
  out.reserve(name.size());
  for (char16_t c : name) {
    wchar_t in = static_cast<wchar_t>(c), upper = in;
    if ((c >= 0xD800 && c <= 0xDFFF) ||
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &upper, 1, nullptr, nullptr, 0) != 1) {
      upper = in;  // a surrogate stays as it is, as does a unit the system does not map
    }
    out.push_back(static_cast<char16_t>(upper));
  }
  return out;
}
#else
namespace {

char16_t ascii_upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

}  // namespace

std::u16string fold_name(std::u16string_view name) {
  // Created once, on the first call, and kept for the life of the process. newlocale returns zero
  // when the system lacks this locale, and the loop then falls back to ascii_upper.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u16string out;
  out.reserve(name.size());
  for (char16_t c : name) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(c);
    } else if (utf8_locale != static_cast<locale_t>(0)) {
      const auto upper = towupper_l(static_cast<wint_t>(c), utf8_locale);
      // Keep the unit when its uppercase form would leave the BMP (no such mapping today).
      out.push_back(upper <= 0xFFFF ? static_cast<char16_t>(upper) : c);
    } else {
      out.push_back(ascii_upper(c));
    }
  }
  return out;
}
#endif

std::optional<std::string> path_length_warning(std::u16string_view name, std::size_t target_dir_units) {
  // The 1 is the separator between directory and name. With a 100-unit directory, a 158-unit name
  // gives 259 and no warning, while a 159-unit name gives 260 and the long-path warning. The
  // larger limit is tested first because a path above it exceeds the smaller one as well.
  const std::size_t joined = target_dir_units + 1 + name.size();
  const std::string what = "name '" + utf16_to_utf8(name) + "': the unpacked path may reach " + std::to_string(joined) +
                           " UTF-16 units under a " + std::to_string(target_dir_units) + "-unit temporary folder";
  if (joined > record_path_max_units) {
    return what + ", more than the launcher's limit of " + std::to_string(record_path_max_units);
  }
  if (joined > classic_path_max_units) {
    return what + "; Windows opens paths over " + std::to_string(classic_path_max_units) +
           " units only where long paths are enabled";
  }
  return std::nullopt;
}

}  // namespace torvel
