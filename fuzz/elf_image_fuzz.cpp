// The packer's ELF reading: record 0's checks as a main library and as a program, the Linux
// launcher image check, and finding the attached data of a Linux executable (--list, --verify).
#include "fuzz/fuzz_support.h"
#include "packer/elf_image.h"
#include "packer/reader.h"
#include "payload/attached_data_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvel;
  const auto file = fuzz::bytes_of(data, size);
  elf_main_library_problem(file);
  elf_program_problem(file);
  if (const auto locator = find_elf_locator(file); locator && *locator + sizeof(attached_data_locator) > size) {
    fuzz::broken("the locator lies inside the file");
  }
  fuzz::accepted([&] {
    const auto locator = inspect_elf_launcher_image(file, "the image");
    if (locator + sizeof(attached_data_locator) > size) fuzz::broken("the launcher's locator lies inside the file");
  });
  fuzz::accepted([&] {
    const auto location = locate_attached_data(file);
    if (location.container.data() < file.data() ||
        location.container.data() + location.container.size() > file.data() + file.size()) {
      fuzz::broken("the attached data lies inside the file");
    }
    decode_attached_data(location.container, {}, {});
  });
  return 0;
}
