// The splash picture's check of --splash (PNG or BMP), the progress resource written from what
// it accepted, and that resource read back (--list); the input read as a resource too.
#include "fuzz/fuzz_support.h"
#include "packer/splash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvel;
  const auto file = fuzz::bytes_of(data, size);
  fuzz::accepted([&] {
    const auto picture = parse_splash(file, "fuzz.png");
    const auto resource = progress_resource(1, 2, picture);
    if (resource.size() < picture.bytes.size()) fuzz::broken("the resource holds the whole picture");
    const auto view = read_progress_resource(resource);
    if (!view || view->records != 2 || view->splash_width != picture.width ||
        view->splash_bytes != picture.bytes.size())
      fuzz::broken("the resource reads back as written");
  });
  read_progress_resource(file);
  return 0;
}
