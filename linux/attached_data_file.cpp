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

bool entry_is_program() {
    return (torvel_attached_data_locator.flags & locator_flag_program_entry) != 0;
}

bool read_cache_folder_name(wchar_t* out, std::size_t capacity) {
    if ((torvel_attached_data_locator.flags & locator_flag_cached) == 0) return false;
    char name[cache_name_field_bytes];
    std::size_t length = 0;
    for (; length < cache_name_field_bytes; ++length) {
        name[length] = torvel_attached_data_locator.cache_name[length];
        if (name[length] == '\0') break;
    }
    if (!cache_name_is_valid(name, length)) return false;
    if (length + 1 + cache_id_text_length + 1 > capacity) return false;
    static const char digits[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < length; ++i) out[at++] = static_cast<wchar_t>(name[i]);
    out[at++] = L'-';
    for (std::size_t i = 0; i < cache_id_text_bytes; ++i) {
        unsigned byte = torvel_attached_data_locator.content_id[i];
        out[at++] = static_cast<wchar_t>(digits[byte >> 4]);
        out[at++] = static_cast<wchar_t>(digits[byte & 15]);
    }
    out[at] = L'\0';
    return true;
}

void read_content_id(unsigned char* out) {
    for (std::size_t i = 0; i < cache_content_id_bytes; ++i)
        out[i] = torvel_attached_data_locator.content_id[i];
}

bool read_folder_spec(folder_spec which, wchar_t* out, std::size_t capacity) {
    const volatile std::uint16_t* field = which == folder_spec::unpack_dir
                                              ? torvel_attached_data_locator.unpack_dir_spec
                                              : torvel_attached_data_locator.cache_dir_spec;
    std::size_t length = 0;
    for (; length < folder_spec_field_units && length + 1 < capacity; ++length) {
        out[length] = static_cast<wchar_t>(field[length]);
        if (out[length] == L'\0') break;
    }
    out[length] = L'\0';
    return length > 0;
}
