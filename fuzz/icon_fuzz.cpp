// The .ico reader of --icon, and the icon group that replace_icon writes from what it read.
#include "fuzz/fuzz_support.h"
#include "packer/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvel;
  const auto file = fuzz::bytes_of(data, size);
  fuzz::accepted([&] {
    const auto images = parse_icon_file(file, "fuzz.ico");
    std::vector<resource_entry> entries;
    replace_icon(entries, images);
    const auto sizes = icon_group_sizes(entries.back().data);
    if (!sizes || sizes->size() != images.size()) fuzz::broken("the written icon group reads back");
  });
  return 0;
}
