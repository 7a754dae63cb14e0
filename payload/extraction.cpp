#include "payload/extraction.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"
#include "base/file_identity.h"
#include "base/run_state.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"
#include "payload/close_pool.h"
#include "payload/device_names.h"
#include "payload/directories.h"
#include "payload/record_loop.h"

namespace {

// What the writer fills, set by each unpacking before the loop runs: the folder (made new and
// private by the caller), whether a failure returns instead of ending the run (a cached
// folder's first start), and where record 0's full path goes (or null). Writing thread only.
const wchar_t* writer_folder = nullptr;
bool writer_for_cache = false;
wchar_t* writer_entry_path = nullptr;

// The current record's name (the loop's buffer, valid until the next record), and the folder,
// a backslash and that name.
const wchar_t* name_buffer = L"";
wchar_t record_path[path_capacity];
wchar_t final_name[path_capacity];  // a created file's name on its volume
bool folder_known = false;          // folder_on_volume taken for this unpacking

// The default mode's record file being written, or INVALID_HANDLE_VALUE: a fatal report
// (damaged data in the middle of a record) ends the run with it open, and the clean-up at
// the end closes it (close_record_being_written) before it removes the folder. Writing
// thread only.
HANDLE record_being_written = INVALID_HANDLE_VALUE;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

void build_record_path(const wchar_t* folder, const wchar_t* name) {
    copy_bounded(record_path, folder, path_capacity);
    append_char_bounded(record_path, L'\\', path_capacity);
    append_bounded(record_path, name, path_capacity);
}

// What a stop that watches this run asks of the writer (set_stop_check): whether it has begun,
// and, once it has, that the writer closes what it holds and parks for good. Written once by
// the main thread before the run thread starts; null: no stop watches (a child role, a test).
bool (*stop_check_has_begun)() = nullptr;
void (*stop_check_park)(HANDLE held) = nullptr;

bool stop_began() { return stop_check_has_begun != nullptr && stop_check_has_begun(); }

// The run's folder as the file system names it on its volume ("\\dir\\..."), from a
// handle of the folder itself, taken once per unpacking; each file's name, from its own
// handle, must be this, a backslash and its record name (query_name, base/file_identity.h).
entry_name_buffer name_info;
wchar_t folder_on_volume[path_capacity];
std::size_t folder_on_volume_length = 0;
wchar_t expected_on_volume[path_capacity];

// The name on its volume of what handle refers to, into out (path_capacity units); false
// when it can't be told or does not fit.
bool name_on_volume(HANDLE handle, wchar_t* out) {
    std::size_t units = 0;
    if (!query_name(handle, name_info, &units) || units >= path_capacity) return false;
    std::wmemcpy(out, name_info.info.FileName, units);
    out[units] = L'\0';
    return true;
}

// Takes the folder's name on its volume from a handle of the folder, opened as itself: a link
// there (on Windows; Wine opens through it) is refused.
bool learn_folder_on_volume() {
    HANDLE folder = CreateFileW(writer_folder, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr /* not inheritable */, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO basic;
    bool known = GetFileInformationByHandleEx(folder, FileBasicInfo, &basic, sizeof basic) &&
                 !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                 name_on_volume(folder, folder_on_volume);
    CloseHandle(folder);
    folder_on_volume_length = known ? std::wcslen(folder_on_volume) : 0;
    return known;
}

// The file just created is where its record name says, in the run's folder: not created
// through a folder that someone swapped for a link meanwhile. Names are compared as the
// file system compares them, without regard to case (an earlier record may have made a
// folder of the same name in another case).
bool file_in_own_place(HANDLE file) {
    std::size_t name_units = std::wcslen(name_buffer);
    if (folder_on_volume_length + 1 + name_units + 1 > path_capacity) return false;
    std::wmemcpy(expected_on_volume, folder_on_volume, folder_on_volume_length);
    expected_on_volume[folder_on_volume_length] = L'\\';
    for (std::size_t i = 0; i <= name_units; ++i) {
        wchar_t c = name_buffer[i];
        expected_on_volume[folder_on_volume_length + 1 + i] = c == L'/' ? L'\\' : c;
    }
    return name_on_volume(file, final_name) &&
           CompareStringOrdinal(final_name, -1, expected_on_volume, -1, TRUE /* ignore case */) ==
               CSTR_EQUAL;
}

// A record whose name an earlier record of the same data took (the packer writes such data
// with --allow-duplicates: the later one wins). The file there is opened as itself and
// emptied only when it is a plain file with no other name, in its own place: never a link,
// nor a hard link to a file elsewhere, so nothing outside the folder changes. Otherwise
// INVALID_HANDLE_VALUE.
HANDLE reopen_duplicate(const wchar_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr /* not inheritable */,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    FILE_END_OF_FILE_INFO empty{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
        !(basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
        GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
        standard.NumberOfLinks == 1 && file_in_own_place(file) &&
        SetFileInformationByHandle(file, FileEndOfFileInfo, &empty, sizeof empty)) {
        return file;
    }
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
}

// A file that this run created in the wrong place is deleted through its own handle (it
// is this run's, and nothing else is touched), then closed.
void delete_created_file(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{TRUE /* delete */};
    // Its result is not examined: the run refuses the record either way, and a file that
    // can't be deleted is one this run made.
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
}

HANDLE as_handle(record_file file) { return reinterpret_cast<HANDLE>(file); }

// The run ends here unless the use allows a failure.
record_file refuse_file(const wchar_t* path) {
    if (!writer_for_cache) fatal_open_failed(path);
    return no_record_file;
}

// Sets up the writer for one unpacking of the open attached data into folder.
void begin_unpacking(const wchar_t* folder, bool for_cache, wchar_t* entry_path) {
    writer_folder = folder;
    writer_for_cache = for_cache;
    writer_entry_path = entry_path;
    folder_known = false;
    start_closing(for_cache, stop_check_has_begun);
}

}  // namespace

void place_record(const wchar_t* name, bool first) {
    name_buffer = name;
    build_record_path(writer_folder, name);
    if (!record_name_is_contained(name)) fatal_open_failed(record_path);
    if (first && writer_entry_path != nullptr) {
        copy_bounded(writer_entry_path, record_path, path_capacity);
    }
}

// Every folder on the way is made new by this run, and the file is created new (CREATE_NEW
// never opens what is there, a link included), then checked to be in its own place before
// anything is written into it. Windows keeps no execute mark.
record_file create_record_file(bool) {
    if (!folder_known) {
        if (!learn_folder_on_volume()) return refuse_file(writer_folder);
        folder_known = true;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    if (create_parent_directories(record_path)) {
        file = CreateFileW(record_path, GENERIC_WRITE | DELETE,
                           FILE_SHARE_WRITE /* no reading or deleting meanwhile */,
                           nullptr /* not inheritable */, CREATE_NEW, 0 /* flags */,
                           nullptr /* no template */);
    }
    if (file != INVALID_HANDLE_VALUE && !file_in_own_place(file)) {
        delete_created_file(file);
        file = INVALID_HANDLE_VALUE;
    } else if (file == INVALID_HANDLE_VALUE && last_error() == ERROR_FILE_EXISTS) {
        // The earlier record's file may still wait in the close pool, open: it is opened
        // again once it is closed.
        wait_until_closed();
        if (stop_began()) yield_to_stop(no_record_file);
        file = reopen_duplicate(record_path);
    }
    if (file == INVALID_HANDLE_VALUE) return refuse_file(record_path);
    if (!writer_for_cache) record_being_written = file;
    return reinterpret_cast<record_file>(file);
}

bool write_record_chunk(record_file file, const unsigned char* data, std::size_t count) {
    DWORD written = 0;
    if (!WriteFile(as_handle(file), data, static_cast<DWORD>(count), &written, nullptr)) {
        std::uint32_t error = last_error();
        record_being_written = INVALID_HANDLE_VALUE;
        CloseHandle(as_handle(file));  // its result adds nothing: the run fails on the write
        if (!writer_for_cache) fatal_unpack_failed(error);
        return false;
    }
    unpacked_bytes.fetch_add(count, std::memory_order_relaxed);
    return true;
}

bool finish_record_file(record_file file) {
    record_being_written = INVALID_HANDLE_VALUE;
    unpacked_files.fetch_add(1, std::memory_order_relaxed);
    switch (hand_over_file(as_handle(file))) {
        case hand_over_result::taken:
            return true;
        case hand_over_result::stopping:
            yield_to_stop(file);
            return false;
        case hand_over_result::failed:
            break;
    }
    // This close or an earlier one failed.
    if (!writer_for_cache) fatal_unpack_failed(finish_closing());
    return false;
}

bool stop_has_begun_for_writer() { return stop_began(); }

// A stop has begun: its thread removes the folder and ends the process. The writer closes what
// it holds and writes nothing more, so that the removal finds no open file and nothing new
// appears behind it; the park never returns.
void yield_to_stop(record_file file) {
    HANDLE held = as_handle(file);
    if (held == record_being_written) record_being_written = INVALID_HANDLE_VALUE;
    stop_check_park(held);
    __builtin_unreachable();
}

bool record_name_is_contained(const wchar_t* name) {
    if (name[0] == L'\0' || is_separator(name[0])) return false;
    if (std::wcschr(name, L':') != nullptr) return false;
    const wchar_t* component = name;
    for (const wchar_t* c = name;; ++c) {
        if (*c == L'\0' || is_separator(*c)) {
            std::size_t length = static_cast<std::size_t>(c - component);
            if (length == 0) return false;
            if (is_dot_name(component, length)) return false;
            if (is_reserved_device_name(component, length)) return false;
            if (*c == L'\0') return true;
            component = c + 1;
        }
    }
}

void unpack_records(const wchar_t* folder) {
    begin_unpacking(folder, false, main_library_path);
    unpack_all_records();  // a failure here is a fatal report; a stop never returns
    // Every file is closed, and its close seen to succeed, before the child starts.
    DWORD error = finish_closing();
    if (error != 0) fatal_unpack_failed(error);
}

void read_entry_record(const wchar_t* folder) {
    static wchar_t entry_name[record_name_capacity];
    main_library_path[0] = L'\0';
    if (!read_record_name(entry_name)) {  // the end marker: no record at all
        close_attached_data();
        return;
    }
    build_record_path(folder, entry_name);
    if (!record_name_is_contained(entry_name)) fatal_open_failed(record_path);
    copy_bounded(main_library_path, record_path, path_capacity);
}

void close_record_being_written() {
    if (record_being_written == INVALID_HANDLE_VALUE) return;
    CloseHandle(record_being_written);
    record_being_written = INVALID_HANDLE_VALUE;
}

bool unpack_records_for_cache(const wchar_t* folder) {
    begin_unpacking(folder, true, nullptr);
    unpack_result unpacked = unpack_all_records();
    // Every handle is closed before the caller indexes, removes or renames the folder.
    return finish_closing() == 0 && unpacked == unpack_result::done;
}

void set_stop_check(bool (*has_begun)(), void (*park)(HANDLE held)) {
    stop_check_has_begun = has_begun;
    stop_check_park = park;
}
