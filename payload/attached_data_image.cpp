// The attached data of this executable, reached through the locator in the image's own
// read-only data (see payload/attached_data_format.h). The packer fills in the locator when
// it writes the executable; as built, the launcher carries nothing.
#include <cstddef>
#include <cstdint>

#include <windows.h>

#include "base/fatal.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"

// The linker's symbol for the start of this image (its DOS header; declared without a size so
// that reading the headers behind it is not taken for reading past an object).
extern "C" const unsigned char __ImageBase[];

// volatile: the values are the packer's, not the ones written here; every read goes to the
// image. extern "C" keeps one object of this name in the image.
extern "C" const volatile attached_data_locator torvel_attached_data_locator =
    empty_attached_data_locator();

void open_attached_data() {
    const std::uint64_t rva = torvel_attached_data_locator.data_rva;
    const std::uint64_t length = torvel_attached_data_locator.data_length;
    const unsigned char* base = __ImageBase;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const std::uint64_t image_size = nt->OptionalHeader.SizeOfImage;
    // Nothing attached, or a locator that points outside the mapped image: no header here.
    if (rva == 0 || rva > image_size || image_size - rva < attached_data_magic_size ||
        length > image_size - rva - attached_data_magic_size) {
        fatal_header_missing();
    }
    open_attached_data_at(base + rva, length);
}
