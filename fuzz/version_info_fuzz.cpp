// The resource writer's inputs: --version-info arguments (one per line of the input), the
// version resource made from them, read back as --list reads it, and a resource section.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packer/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  version_info info;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string argument(text.substr(start, end - start));
    fuzz::accepted([&] { add_version_string(info, argument); });
    start = end + 1;
  }
  std::vector<std::byte> resource;
  if (!fuzz::accepted([&] { resource = version_resource(info); })) return 0;
  if (resource.size() > version_resource_max_bytes) fuzz::broken("the resource fits its 16-bit length");
  const auto strings = read_version_strings(resource);
  if (!strings || *strings != info.strings) fuzz::broken("the strings read back as given");
  std::vector<resource_entry> entries;
  set_version(entries, info);
  const auto section = write_resource_section(entries, 0x10000);
  if (section.size() < resource.size()) fuzz::broken("the section holds the resource");
  (void)read_version_strings(fuzz::bytes_of(data, size));  // the reader on bytes as they come
  return 0;
}
