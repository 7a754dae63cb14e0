// The locator's fields as both launchers read them: the flags, the cache's name and content id,
// the folder specs. The locator itself is each system's image's (torvel_attached_data_locator:
// payload/attached_data_image.cpp on Windows, linux/attached_data_file.cpp on Linux).
#include <cstddef>
#include <cstdint>

#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"

// volatile: the values are the packer's; every read goes to the image.
extern "C" const volatile attached_data_locator torvel_attached_data_locator;

// Returns false, with out untouched, when the cached flag is clear, the name breaks
// cache_name_is_valid or the result would not fit: all checks come before the first write to out.
bool read_cache_folder_name(wchar_t* out, std::size_t capacity) {
    if ((torvel_attached_data_locator.flags & locator_flag_cached) == 0) return false;
    char name[cache_name_field_bytes];
    std::size_t length = 0;
    // A name that fills the whole field has no terminator, so the length is carried along and name
    // is never used as a C string.
    for (; length < cache_name_field_bytes; ++length) {
        name[length] = torvel_attached_data_locator.cache_name[length];
        if (name[length] == '\0') break;
    }
    if (!cache_name_is_valid(name, length)) return false;
    // Room for the name, the '-', the id's digits and the terminator; the loop below writes two
    // digits per byte.
    if (length + 1 + cache_id_text_length + 1 > capacity) return false;
    static const wchar_t digits[] = L"0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < length; ++i) out[at++] = static_cast<wchar_t>(name[i]);
    out[at++] = L'-';
    for (std::size_t i = 0; i < cache_id_text_bytes; ++i) {
        unsigned byte = torvel_attached_data_locator.content_id[i];
        // High half first: 0xa7 gives "a7".
        out[at++] = digits[byte >> 4];
        out[at++] = digits[byte & 15];
    }
    out[at] = L'\0';
    return true;
}

// Raw bytes without a terminator, whether or not the cached flag is set; out must hold
// cache_content_id_bytes.
void read_content_id(unsigned char* out) {
    for (std::size_t i = 0; i < cache_content_id_bytes; ++i)
        out[i] = torvel_attached_data_locator.content_id[i];
}

bool read_folder_spec(folder_spec which, wchar_t* out, std::size_t capacity) {
    const volatile std::uint16_t* field = which == folder_spec::unpack_dir
                                              ? torvel_attached_data_locator.unpack_dir_spec
                                              : torvel_attached_data_locator.cache_dir_spec;
    std::size_t length = 0;
    // One unit stays free for the terminator: a capacity of 4 takes at most three units. The
    // capacity must be at least 1.
    for (; length < folder_spec_field_units && length + 1 < capacity; ++length) {
        // Unit by unit: where wchar_t has 32 bits, a surrogate pair stays two elements.
        out[length] = static_cast<wchar_t>(field[length]);
        if (out[length] == L'\0') break;
    }
    out[length] = L'\0';
    return length > 0;
}

bool error_dialog_requested() {
    return (torvel_attached_data_locator.flags & locator_flag_error_dialog) != 0;
}

bool progress_requested() {
    return (torvel_attached_data_locator.flags & locator_flag_progress) != 0;
}

// Tests its own bit alone, so true does not imply progress_requested.
bool progress_closed_by_app() {
    return (torvel_attached_data_locator.flags & locator_flag_progress_closed_by_app) != 0;
}

bool entry_is_program() {
    return (torvel_attached_data_locator.flags & locator_flag_program_entry) != 0;
}
