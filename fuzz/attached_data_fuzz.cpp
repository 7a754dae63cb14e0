// The attached-data reader of --list and --verify: an executable or attached-data file as
// found on disk, located, decoded and verified.
#include "fuzz/fuzz_support.h"
#include "packer/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvel;
  const auto file = fuzz::bytes_of(data, size);
  fuzz::accepted([&] { read_identity(file); });
  fuzz::accepted([&] {
    const auto location = locate_attached_data(file);
    if (location.container.data() < file.data() ||
        location.container.data() + location.container.size() > file.data() + file.size()) {
      fuzz::broken("the container lies inside the file");
    }
    verify_content_id(location);
    std::size_t records = 0;
    const auto summary = verify_attached_data(location.container, [&](const decoded_record&) { ++records; }, {});
    if (summary.records != records || records == 0) fuzz::broken("every record is reported once");
  });
  return 0;
}
