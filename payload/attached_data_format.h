// The layout of the attached data, shared by the launcher, the packer and the tests.
// No <windows.h> here: the packer is a host program.
//
// Container, in the launcher's read-only data:
//   "QOZ" (3 bytes) | compressed input (attached_data_length bytes: zstd frames,
//                                       optionally followed by trailing bytes)
// Decoded record stream:
//   { name: n >= 1 UTF-16LE units, none zero, then one zero unit
//     size: unsigned 64-bit little-endian
//     content: size bytes } ...
//   end marker: a single zero unit (an empty name, no size field)
// The size field's top bit (record_size_executable_bit) is the record's execute mark: a file
// packed with an execute bit for a Linux executable is unpacked with one (owner only); the
// size is the field's other 63 bits. Windows executables never carry the mark (a Windows
// launcher reads it as a size past the stream), and earlier packers never set it, so every
// stream they wrote reads as before.
// Record 0 is the entry point: the main library (a DLL exporting run_code), or, when the
// locator carries locator_flag_program_entry, a program (a 64-bit executable) that the
// launcher starts as the child. Names are relative to the target directory and use
// backslash separators.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char attached_data_magic[3] = {'Q', 'O', 'Z'};
inline constexpr std::size_t attached_data_magic_size = 3;

// Bytes of one name unit and of the size field in the record stream.
inline constexpr std::size_t record_name_unit_bytes = 2;
inline constexpr std::size_t record_size_field_bytes = 8;

inline constexpr std::uint64_t record_size_executable_bit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t record_size_mask = record_size_executable_bit - 1;

// A name holds at most this many UTF-16 units (the name buffer adds a terminator).
inline constexpr std::size_t record_name_max_units = 1023;
// The joined path (target directory, backslash, name) holds at most this many units.
inline constexpr std::size_t record_path_max_units = 4095;

// The decoder accepts frames whose window is at most 2^27 bytes (zstd's default limit).
inline constexpr unsigned frame_window_log_max = 27;

// The launcher's output window per decoder call and its write chunk.
inline constexpr std::size_t decode_window_size = 131072;
inline constexpr std::size_t write_chunk_size = 32768;

// The locator: a record in the launcher image's read-only data through which the launcher
// reaches its attached data. The launcher image is built with the tag and zeros; the packer
// copies that image, appends the attached data as a section of its own, the last of the image
// ("QOZ", then the compressed input), and writes the section's RVA and the length into the
// locator. The launcher reads the data at its image base plus that RVA, nothing else: it
// never looks for the data in its file.
//   offset   0: the 16 bytes of attached_data_locator_tag (found once in the image by the packer)
//   offset  16: RVA of the attached data, unsigned 64-bit little-endian (0: nothing attached)
//   offset  24: length of the compressed input (without the magic), unsigned 64-bit little-endian
//   offset  32: flags, unsigned 64-bit little-endian: locator_flag_cached,
//               locator_flag_program_entry, locator_flag_error_dialog, locator_flag_progress and
//               locator_flag_progress_closed_by_app, or 0; other bits are never set
//   offset  40: content id: the SHA-256 of the whole container ("QOZ" and the compressed input),
//               32 bytes; zeros when not cached
//   offset  72: the application's name for the cache, ASCII, zero-padded to 64 bytes
//               (cache_name_is_valid); empty when not cached
//   offset 136: the unpack folder's spec (--unpack-dir), UTF-16LE, zero-padded to
//               folder_spec_field_units units; empty: {TEMP}
//   offset 648: the cache root's spec (--cache-dir), the same form; empty: {CACHE_DIR}\torvel
// In a Linux (ELF) launcher image the same locator lies in its read-only data; there the field at
// offset 16 holds the file offset of the attached data ("QOZ", then the compressed input), which
// the packer appends after the image's last byte at a page-aligned offset; the launcher maps it
// from its own file (/proc/self/exe) at that offset, never by searching the file. A Linux
// executable carries no flags but locator_flag_program_entry yet, and no folder specs.
// The two specs came with the tag's version 3; a version-2 locator (executables written
// before) ends at offset 136 and has neither: its launcher, carried in its own image, uses the
// defaults. Readers accept both versions; the packer writes from version-3 images only.
// A cached executable unpacks once into {CACHE_DIR}\torvel\<name>-<id text> (the first
// cache_id_text_bytes bytes of the content id in lowercase hexadecimal) and runs from there.
inline constexpr char attached_data_locator_tag[16] = {'T', 'O', 'R', 'V', 'E', 'L', '-', 'L',
                                                       'O', 'C', 'A', 'T', 'O', 'R', '-', '3'};
// The last byte of a version-2 tag (the first 15 bytes are the same): a locator of
// attached_data_locator_v2_size bytes, without the folder specs.
inline constexpr char attached_data_locator_v2_tag_end = '2';
inline constexpr std::size_t attached_data_locator_v2_size = 136;
inline constexpr std::size_t cache_content_id_bytes = 32;
inline constexpr std::size_t cache_name_field_bytes = 64;
inline constexpr std::uint64_t locator_flag_cached = 1;
// Record 0 is a program, not a main library: the parent starts the unpacked executable itself
// as the child (with the child's environment, in the child's job, stopped as the child is),
// and a cached run starts the cached folder's executable and waits for it. Executables
// written before this flag existed have it clear and run their main library as before.
inline constexpr std::uint64_t locator_flag_program_entry = 2;
// A fatal report also appears in a message box when its stream goes nowhere (--error-dialog).
inline constexpr std::uint64_t locator_flag_error_dialog = 4;
// Progress while a run unpacks (--progress, which also sets locator_flag_error_dialog): a
// window, or a line on standard error for a console executable, once unpacking has lasted
// progress_delay_ms; the executable's resources then hold the progress resource (below).
inline constexpr std::uint64_t locator_flag_progress = 8;
// With locator_flag_progress: the application closes the window itself, by signalling the
// event that TORVEL_PROGRESS_EVENT names, instead of the launcher just before run_code
// (--progress-closed-by-app); after progress_close_limit_ms it closes anyway.
inline constexpr std::uint64_t locator_flag_progress_closed_by_app = 16;
// A folder spec holds at most folder_spec_max_units UTF-16 units; the field keeps a terminator.
inline constexpr std::size_t folder_spec_field_units = 256;
inline constexpr std::size_t folder_spec_max_units = folder_spec_field_units - 1;
struct attached_data_locator {
    char tag[16];
    std::uint64_t data_rva;
    std::uint64_t data_length;
    std::uint64_t flags;
    unsigned char content_id[cache_content_id_bytes];
    char cache_name[cache_name_field_bytes];
    std::uint16_t unpack_dir_spec[folder_spec_field_units];
    std::uint16_t cache_dir_spec[folder_spec_field_units];
};
static_assert(sizeof(attached_data_locator) == 1160, "the locator has no padding");
// The locator as the launcher image is built: the tag, nothing attached.
constexpr attached_data_locator empty_attached_data_locator() {
    attached_data_locator locator{};
    for (std::size_t i = 0; i < sizeof locator.tag; ++i)
        locator.tag[i] = attached_data_locator_tag[i];
    return locator;
}
inline constexpr std::size_t attached_data_locator_rva_offset = 16;
inline constexpr std::size_t attached_data_locator_length_offset = 24;
inline constexpr std::size_t attached_data_locator_flags_offset = 32;
inline constexpr std::size_t attached_data_locator_content_id_offset = 40;
inline constexpr std::size_t attached_data_locator_cache_name_offset = 72;
inline constexpr std::size_t attached_data_locator_unpack_dir_offset = 136;
inline constexpr std::size_t attached_data_locator_cache_dir_offset = 648;

// The folder specs (--unpack-dir, --cache-dir): runtime specs (paths/runtime_spec.h) naming a
// folder that the launcher makes if missing and never removes or empties. A spec is accepted
// when it is 1 to folder_spec_max_units units, its braces pair up around a known token, it
// starts with a full path (a drive letter, a colon and a backslash; two backslashes; or one of
// folder_spec_root_tokens, the only place they may stand), it has no "." or ".." part, no empty
// part (a drive's root alone, "C:\", is a whole spec), no part that ends with a dot or a space
// (Windows makes the folder without them), and no token that changes from run to run (a folder
// per run would never be removed).
// folder_spec_refusal gives the first rule broken, or nullptr. The packer refuses at pack time;
// the launcher checks the spec again and the expanded path, made full as the system makes the
// folder (make_full_path, paths/runtime_spec.h) and then is_canonical_full_path, since a token's
// value is known only then. In a folder spec {PROGRAM_DIR} and {PROGRAM_BASE} name the
// executable itself: its folder, and its file name without ".exe" (expand_folder_spec).
inline constexpr const char* folder_spec_root_tokens[] = {"TEMP", "CACHE_DIR", "HOME",
                                                          "PROGRAM_DIR"};
inline constexpr const char* folder_spec_other_tokens[] = {"PROGRAM_BASE"};
inline constexpr const char* folder_spec_per_run_tokens[] = {"PID", "RANDOM", "TIME_US", "TIME"};
constexpr char ascii_upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char>(c - u'a' + 'A') : static_cast<char>(c);
}
template <std::size_t n>
constexpr bool token_in(const char16_t* token, std::size_t length, const char* const (&names)[n]) {
    for (const char* name : names) {
        std::size_t i = 0;
        while (i < length && name[i] != '\0' && token[i] <= 0x7f &&
               ascii_upper(token[i]) == name[i])
            ++i;
        if (i == length && name[i] == '\0') return true;
    }
    return false;
}
// The parts of a folder spec after the full path it starts with (from unit at on), each ended
// by separator ('\\' on Windows, '/' on Linux): none empty, none "." or "..", tokens paired and
// allowed there; on Windows none that ends with '.' or ' '. The first rule broken, or nullptr.
constexpr const char* folder_spec_parts_refusal(const char16_t* spec, std::size_t length,
                                                std::size_t at, char16_t separator) {
    const bool windows = separator == u'\\';
    std::size_t part_start = at;
    for (std::size_t i = at; i <= length; ++i) {
        const char16_t c = i < length ? spec[i] : separator;
        if (c == u'}') return "a '}' closes no token";
        if (c == u'{') {
            std::size_t end = i + 1;
            while (end < length && spec[end] != u'}' && spec[end] != u'{') ++end;
            if (end == length || spec[end] != u'}') return "a '{' is not closed by '}'";
            if (token_in(spec + i + 1, end - i - 1, folder_spec_per_run_tokens)) {
                return "it names a token that changes from run to run";
            }
            if (!token_in(spec + i + 1, end - i - 1, folder_spec_other_tokens)) {
                return "it names a token that is unknown or only allowed at its start";
            }
            i = end;
            continue;
        }
        if (c != separator) continue;
        const std::size_t part_length = i - part_start;
        if (part_length == 0) {
            if (i != length) return "it has an empty part";
            return windows ? "it ends with '\\'" : "it ends with '/'";
        }
        if (spec[part_start] == u'.' &&
            (part_length == 1 || (part_length == 2 && spec[part_start + 1] == u'.'))) {
            return "it has a '.' or '..' part";
        }
        // Windows drops a part's trailing dots and spaces when it makes the folder; a removal
        // by the long-path form takes the name as it is and would find nothing there.
        if (windows && (spec[i - 1] == u'.' || spec[i - 1] == u' ')) {
            return "a part ends with '.' or ' ', which Windows drops from a folder's name";
        }
        part_start = i + 1;
    }
    return nullptr;
}

constexpr const char* folder_spec_refusal(const char16_t* spec, std::size_t length) {
    if (length == 0) return "it is empty";
    if (length > folder_spec_max_units) return "it is longer than 255 UTF-16 units";
    for (std::size_t i = 0; i < length; ++i) {
        if (spec[i] == u'/') return "it uses '/': separate folders with '\\'";
    }
    // The full path it starts with.
    std::size_t at = 0;
    const bool drive =
        length >= 3 && spec[1] == u':' && spec[2] == u'\\' &&
        ((spec[0] >= u'A' && spec[0] <= u'Z') || (spec[0] >= u'a' && spec[0] <= u'z'));
    if (drive) {
        if (length == 3) return nullptr;  // the drive's root
        at = 3;
    } else if (length >= 2 && spec[0] == u'\\' && spec[1] == u'\\') {
        at = 2;  // \\server\share\...
    } else if (spec[0] == u'{') {
        std::size_t end = 1;
        while (end < length && spec[end] != u'}') ++end;
        if (end == length || !token_in(spec + 1, end - 1, folder_spec_root_tokens)) {
            return "it is not a full path: start it with a drive (C:\\), \\\\server\\share, "
                   "{TEMP}, "
                   "{CACHE_DIR}, {HOME} or {PROGRAM_DIR}";
        }
        if (end + 1 == length) return nullptr;
        if (spec[end + 1] != u'\\') return "a root token is not followed by '\\'";
        at = end + 2;
    } else {
        return "it is not a full path: start it with a drive (C:\\), \\\\server\\share, {TEMP}, "
               "{CACHE_DIR}, {HOME} or {PROGRAM_DIR}";
    }
    return folder_spec_parts_refusal(spec, length, at, u'\\');
}

// The cache's names. An application's name is 1 to cache_name_max_length characters, each a
// letter, a digit, '-', '_' or '.' (ASCII): safe in a file name on every file system, and
// never a device name once "-<id text>" follows it. The id text is the first
// cache_id_text_bytes bytes of the content id as lowercase hexadecimal (128 bits: two builds
// never share a folder).
inline constexpr std::size_t cache_name_max_length = cache_name_field_bytes - 1;
inline constexpr std::size_t cache_id_text_bytes = 16;
inline constexpr std::size_t cache_id_text_length = 2 * cache_id_text_bytes;
constexpr bool is_cache_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}
constexpr bool cache_name_is_valid(const char* name, std::size_t length) {
    if (length == 0 || length > cache_name_max_length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (!is_cache_name_character(name[i])) return false;
    }
    return true;
}
// The file that a complete cached folder holds besides the application's files: the list of
// every directory and file in it with each file's size, written last, before the folder is
// renamed into place (see cache/cached_run.h). No record may have this name.
inline constexpr char cache_index_name[] = ".torvel-cache";

// The progress resource: in the executable's resource section, type RT_RCDATA
// (progress_resource_type), name progress_resource_name, language neutral; written by the
// packer with locator_flag_progress. All numbers little-endian.
//   offset  0: progress_resource_tag (8 bytes)
//   offset  8: the records' contents in bytes, added up (what the progress counts against),
//              unsigned 64-bit
//   offset 16: the splash picture's format (--splash): splash_format_none, _png or _bmp,
//              unsigned 32-bit
//   offset 20: its width and, offset 24, its height in pixels, unsigned 32-bit each (0 without
//              a picture; 1 to splash_max_width by 1 to splash_max_height with one)
//   offset 28: the number of records, unsigned 32-bit (the progress counts files written
//              too); 0 in executables written before it was there, whose progress counts bytes
//              alone
//   offset 32: the picture's file as it was given (PNG or BMP), to the resource's end; nothing
//              without a picture
// The launcher decodes the picture with the system's own codecs; one it can't decode, or a
// resource that breaks these rules, shows the window without it (never a fatal report).
inline constexpr std::uint32_t progress_resource_type = 10;  // RT_RCDATA
inline constexpr std::uint32_t progress_resource_name = 1;
inline constexpr char progress_resource_tag[8] = {'T', 'V', 'P', 'R', 'O', 'G', '0', '1'};
inline constexpr std::size_t progress_resource_header_bytes = 32;
inline constexpr std::uint32_t splash_format_none = 0;
inline constexpr std::uint32_t splash_format_png = 1;
inline constexpr std::uint32_t splash_format_bmp = 2;
inline constexpr std::uint32_t splash_max_width = 1280;
inline constexpr std::uint32_t splash_max_height = 800;

// The progress's timing, in milliseconds: shown once unpacking has lasted progress_delay_ms (a
// quick start shows nothing); updated every progress_update_ms; closed at the latest
// progress_close_limit_ms after unpacking ended, whoever was to close it. The child waits at
// most progress_closed_wait_ms for the window to be gone before it calls run_code.
inline constexpr unsigned long progress_delay_ms = 500;
inline constexpr unsigned long progress_update_ms = 100;
inline constexpr unsigned long progress_close_limit_ms = 30000;
inline constexpr unsigned long progress_closed_wait_ms = 1000;

// The progress window's class (by which it can be found among the desktop's windows) and its
// bar's colours, as 0x00BBGGRR (a COLORREF): the filled part, and the part still to come.
inline constexpr wchar_t progress_window_class[] = L"torvel_progress";
inline constexpr std::uint32_t progress_bar_done_colour = 0x00C07814;  // RGB(20, 120, 192)
inline constexpr std::uint32_t progress_bar_rest_colour = 0x00E6E6E6;  // RGB(230, 230, 230)

// The name of the section that holds the attached data (8 bytes, zero-padded).
inline constexpr char attached_data_section_name[8] = {'.', 't', 'o', 'r', 'v', 'e', 'l', 0};
