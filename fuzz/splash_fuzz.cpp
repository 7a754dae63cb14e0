// The splash picture's check of --splash (PNG or BMP), and the progress resource written from
// what it accepted.
#include "fuzz/fuzz_support.h"
#include "packer/splash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvel;
  const auto file = fuzz::bytes_of(data, size);
  fuzz::accepted([&] {
    const auto picture = parse_splash(file, "fuzz.png");
    const auto resource = progress_resource(1, picture);
    if (resource.size() < picture.bytes.size()) fuzz::broken("the resource holds the whole picture");
  });
  return 0;
}
