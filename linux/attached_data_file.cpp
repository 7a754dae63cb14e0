// The attached data of this executable, reached through the locator in the image's own
// read-only data (payload/attached_data_format.h): in a Linux executable the locator holds the
// file offset and length of the container, which is mapped read-only from the executable's own
// file (/proc/self/exe, the file the system started), never searched for.
#include "linux/oldest_c_library.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/fatal.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"

// volatile: the values are the packer's, not the ones written here; every read goes to the
// image. extern "C" keeps one object of this name in the image; used: kept by the linker.
extern "C" __attribute__((used)) const volatile attached_data_locator torvel_attached_data_locator =
    empty_attached_data_locator();

void open_attached_data() {
    const std::uint64_t offset = torvel_attached_data_locator.data_rva;
    const std::uint64_t length = torvel_attached_data_locator.data_length;
    if (offset == 0) fatal_header_missing();  // nothing attached
    int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (file < 0) fatal_header_missing();
    struct stat status {};
    const long page = sysconf(_SC_PAGESIZE);
    // The container must lie inside the file, at the page-aligned offset the packer writes.
    if (file_status(file, &status) != 0 || page <= 0 ||
        offset % static_cast<std::uint64_t>(page) != 0 ||
        offset > static_cast<std::uint64_t>(status.st_size) ||
        static_cast<std::uint64_t>(status.st_size) - offset < attached_data_magic_size ||
        length > static_cast<std::uint64_t>(status.st_size) - offset - attached_data_magic_size) {
        close(file);
        fatal_header_missing();
    }
    void* mapped = mmap(nullptr, attached_data_magic_size + length, PROT_READ, MAP_PRIVATE, file,
                        static_cast<off_t>(offset));
    close(file);  // the mapping keeps the file
    if (mapped == MAP_FAILED) fatal_header_missing();
    // The mapping stays for the process's life: the child reads it until run_code returns.
    open_attached_data_at(static_cast<const unsigned char*>(mapped), length);
}
