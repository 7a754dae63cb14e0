// The PE image inspector: the main library check, the launcher image check, the resource
// tree of a launcher image given with --launcher-image, and a --run program's own resources
// (named ones too) and imported DLLs.
#include "fuzz/fuzz_support.h"
#include "packer/image_writer.h"
#include "packer/pe_check.h"
#include "packer/pe_image.h"
#include "packer/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvel;
  const auto file = fuzz::bytes_of(data, size);
  main_library_problem(file);
  std::string why;
  if (const auto image = parse_pe(file, why)) {
    for (const auto& s : image->sections) {
      if (std::uint64_t{s.raw_offset} + s.raw_size > size) fuzz::broken("sections lie inside the file");
    }
    if (image->size_of_headers > size) fuzz::broken("SizeOfHeaders lies inside the file");
    pe_export_names(file, *image, why);
    pe_import_names(file, *image, why);
    fuzz::accepted([&] { read_resources(file, *image, "the image"); });
    read_program_identity(file);
  }
  fuzz::accepted([&] {
    const auto layout = inspect_launcher_image(file, "the image");
    if (layout.locator_offset + sizeof(attached_data_locator) > size || layout.file_end != size) {
      fuzz::broken("the launcher layout lies inside the file");
    }
  });
  return 0;
}
