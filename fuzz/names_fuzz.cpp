// The record-name rules: a name as typed (UTF-8) and as stored (UTF-16 units), the Windows
// comparison key and the path-length warning.
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packer/names.h"
#include "packer/utf.h"
#include "payload/attached_data_format.h"
#include "payload/device_names.h"

namespace {

// What every accepted name must be, checked independently of name_problem's own order.
bool placeable(std::u16string_view name) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  if (name.empty() || name.size() > record_name_max_units || name.front() == u'\\' || name.back() == u'\\') {
    return false;
  }
  std::size_t start = 0;
  // Goes one step past the last unit, so that the end closes the final component as a backslash
  // would: a\b (3 units) is cut at i = 1 and i = 3.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != u'\\') {
      const char16_t c = name[i];
      if (c < 0x20 || std::u16string_view(u":<>\"|?*/").find(c) != std::u16string_view::npos) return false;
      continue;
    }
    const auto component = name.substr(start, i - start);
    if (component.empty() || component.back() == u'.' || component.back() == u' ' ||
        is_reserved_device_name(component.data(), component.size())) {
      return false;
    }
    start = i + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvel;
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  std::u16string made;
  if (fuzz::accepted([&] { made = make_record_name(typed, "fuzz"); })) {
    if (!placeable(made) || name_problem(made)) fuzz::broken("an accepted name is placeable");
    if (fold_name(made).size() != made.size()) fuzz::broken("folding keeps the length");
    path_length_warning(made);
  }
  std::u16string stored;
  // Low byte first (0x41 0x00 gives u'A'); an odd last byte is dropped, and unpaired surrogates
  // can occur.
  for (std::size_t i = 0; i + 1 < size; i += 2) stored.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  // Equal values mean disagreement, since has_value() is true for a refused name: this catches
  // good names refused as well as bad ones let through.
  if (name_problem(stored).has_value() == placeable(stored)) fuzz::broken("name_problem agrees with the rules");
  // Runs outside accepted(), so even a refusal thrown here would escape to libFuzzer.
  utf16_to_utf8(stored);
  return 0;
}
