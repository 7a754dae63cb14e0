#include "payload/extraction.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"
#include "payload/device_names.h"
#include "payload/directories.h"

namespace {

inline constexpr std::size_t name_buffer_capacity = record_name_max_units + 1;

// The current record's name, and the target directory, a backslash and that name.
wchar_t name_buffer[name_buffer_capacity];
wchar_t record_path[path_capacity];
wchar_t final_name[path_capacity];  // a created file's name on its volume

unsigned char write_chunk[write_chunk_size];

// The default mode's record file being written, or INVALID_HANDLE_VALUE: a fatal report
// (damaged data in the middle of a record) ends the run with it open, and the clean-up at
// the end closes it (close_record_being_written) before it removes the folder. Main
// thread only.
HANDLE record_being_written = INVALID_HANDLE_VALUE;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Reads the rest of a name whose first unit is already in name_buffer[0].
void read_record_name() {
    std::size_t length = 1;
    for (;;) {
        std::uint16_t unit = 0;
        read_attached_data(&unit, record_name_unit_bytes);
        if (unit == 0) break;
        if (length >= record_name_max_units) abnormal_end();
        name_buffer[length++] = static_cast<wchar_t>(unit);
    }
    name_buffer[length] = L'\0';
}

void build_record_path() {
    copy_bounded(record_path, target_directory, path_capacity);
    append_char_bounded(record_path, L'\\', path_capacity);
    append_bounded(record_path, name_buffer, path_capacity);
}

// A stop has begun (supervise/cleanup.h): its thread removes the folder and ends the process.
// The writer closes what it holds and writes nothing more, so that the removal finds no
// open file and nothing new appears behind it; it waits here until the stop ends the
// process (a stop always ends it, by termination).
void yield_to_stop(HANDLE file) {
    if (file == record_being_written) record_being_written = INVALID_HANDLE_VALUE;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    for (;;) Sleep(INFINITE);
}

// The run's folder as the file system names it on its volume ("\dir\..."), from a
// handle of the folder itself, taken once per unpacking; each file's name, from its own
// handle, must be this, a backslash and its record name. (FileNameInfo answers at every
// length under Wine; GetFinalPathNameByHandleW does not past about 260 units.)
union {
    FILE_NAME_INFO info;
    unsigned char bytes[sizeof(FILE_NAME_INFO) + path_capacity * sizeof(wchar_t)];
} name_info;
wchar_t folder_on_volume[path_capacity];
std::size_t folder_on_volume_length = 0;
wchar_t expected_on_volume[path_capacity];

// The name on its volume of what handle refers to, into out (path_capacity units); false
// when it can't be told or does not fit.
bool name_on_volume(HANDLE handle, wchar_t* out) {
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, &name_info,
                                      sizeof name_info - sizeof(wchar_t))) {
        return false;
    }
    std::size_t units = name_info.info.FileNameLength / sizeof(wchar_t);
    if (units >= path_capacity) return false;
    std::wmemcpy(out, name_info.info.FileName, units);
    out[units] = L'\0';
    return true;
}

// Takes the folder's name on its volume from a handle of target_directory, opened as
// itself: a link there (on Windows; Wine opens through it) is refused.
bool learn_folder_on_volume() {
    HANDLE folder = CreateFileW(target_directory, FILE_READ_ATTRIBUTES,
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

// False, with the system's code in *error, at the first write that fails. Between chunks,
// a stop that has begun takes over (yield_to_stop).
bool extract_record_content(HANDLE file, std::uint64_t size, std::uint32_t* error) {
    while (size > 0) {
        if (stop_requested.load()) yield_to_stop(file);
        std::uint64_t chunk = size < write_chunk_size ? size : write_chunk_size;
        read_attached_data(write_chunk, chunk);
        DWORD written = 0;
        if (!WriteFile(file, write_chunk, static_cast<DWORD>(chunk), &written, nullptr)) {
            *error = last_error();
            return false;
        }
        size -= chunk;
        unpacked_bytes.fetch_add(chunk, std::memory_order_relaxed);
    }
    return true;
}

// A cached folder's files are flushed to the disk on a thread of their own while the main
// thread decodes and writes the next ones: flushing each file in turn on the main thread
// made a first start of 2815 files (405 MiB) take 1.33 times a default run under Wine.
// The main thread hands each written file's handle over through this queue and never
// touches it again; the flushing thread flushes and closes it. The queue and its flags are
// guarded by flush_lock; flush_thread is the main thread's alone.
constexpr int flush_queue_capacity = 64;
SRWLOCK flush_lock = SRWLOCK_INIT;
CONDITION_VARIABLE flush_work = CONDITION_VARIABLE_INIT;  // a handle queued, or the end
CONDITION_VARIABLE flush_room = CONDITION_VARIABLE_INIT;  // a slot freed
HANDLE flush_queue[flush_queue_capacity];
int flush_first = 0;
int flush_count = 0;
bool flush_ending = false;  // no more handles come; the thread ends once the queue is empty
bool flush_failed = false;  // a flush failed: the folder is not complete
HANDLE flush_thread = nullptr;

DWORD WINAPI flush_files(void*) {
    AcquireSRWLockExclusive(&flush_lock);
    for (;;) {
        while (flush_count == 0 && !flush_ending) {
            SleepConditionVariableSRW(&flush_work, &flush_lock, INFINITE, 0);
        }
        if (flush_count == 0) break;
        HANDLE file = flush_queue[flush_first];
        flush_first = (flush_first + 1) % flush_queue_capacity;
        --flush_count;
        WakeConditionVariable(&flush_room);
        ReleaseSRWLockExclusive(&flush_lock);
        bool flushed = FlushFileBuffers(file) != 0;
        CloseHandle(file);
        AcquireSRWLockExclusive(&flush_lock);
        if (!flushed) flush_failed = true;
    }
    ReleaseSRWLockExclusive(&flush_lock);
    return 0;
}

// Without a thread (none could be made), each file is flushed and closed on the spot.
void start_flushing() {
    flush_first = flush_count = 0;
    flush_ending = flush_failed = false;
    flush_thread =
        CreateThread(nullptr /* not inheritable */, 64 * 1024 /* stack reserve */, flush_files,
                     nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr /* id */);
}

// Takes over the handle of a written file. False when a flush has failed so far.
bool flush_and_close(HANDLE file) {
    if (flush_thread == nullptr) {
        bool flushed = FlushFileBuffers(file) != 0;
        CloseHandle(file);
        return flushed;
    }
    AcquireSRWLockExclusive(&flush_lock);
    while (flush_count == flush_queue_capacity) {
        SleepConditionVariableSRW(&flush_room, &flush_lock, INFINITE, 0);
    }
    flush_queue[(flush_first + flush_count) % flush_queue_capacity] = file;
    ++flush_count;
    bool failed = flush_failed;
    WakeConditionVariable(&flush_work);
    ReleaseSRWLockExclusive(&flush_lock);
    return !failed;
}

// Waits until every handed-over file is flushed and closed. False when a flush failed.
bool finish_flushing() {
    if (flush_thread == nullptr) return true;
    AcquireSRWLockExclusive(&flush_lock);
    flush_ending = true;
    WakeConditionVariable(&flush_work);
    ReleaseSRWLockExclusive(&flush_lock);
    // Its result is not examined: the thread only ends by itself, and only a wait that
    // can't be made fails, which leaves nothing better to do than go on.
    WaitForSingleObject(flush_thread, INFINITE);
    CloseHandle(flush_thread);
    flush_thread = nullptr;
    return !flush_failed;
}

// The default mode's run folder, made at the first record to write: new and private before
// anything is written. A name that is taken (a folder or link that another program put
// there) is refused and never removed; only once the folder is this run's own may the
// clean-up remove it (unpacking_started). A missing temporary folder is made first, as
// the user's own folders are, taken as they are.
void make_run_folder() {
    if (!create_private_directory(target_directory)) {
        if (last_error() != ERROR_PATH_NOT_FOUND || !make_missing_parents(target_directory) ||
            !create_private_directory(target_directory)) {
            fatal_target_directory_failed(target_directory, last_error());
        }
    }
    unpacking_started.store(true);
}

// The record loop of both unpack_records and unpack_records_for_cache. for_cache: every
// written file is handed to flush_and_close, and a file that can't be created, written or
// flushed makes it return false, the reader still open.
bool unpack_all_records(launcher_role role, bool for_cache) {
    bool folder_known = false;
    for (;;) {
        std::uint16_t first_unit = 0;
        read_attached_data(&first_unit, record_name_unit_bytes);
        if (first_unit == 0) break;  // end marker
        name_buffer[0] = static_cast<wchar_t>(first_unit);
        read_record_name();
        build_record_path();
        if (!record_name_is_contained(name_buffer)) fatal_open_failed(record_path);

        if (main_library_path[0] == L'\0') {
            copy_bounded(main_library_path, record_path, path_capacity);
            if (role == launcher_role::child) return true;
        }

        std::uint64_t size = 0;
        read_attached_data(&size, record_size_field_bytes);  // little-endian, as is x64
        if (stop_requested.load()) yield_to_stop(INVALID_HANDLE_VALUE);
        if (!folder_known) {
            if (!for_cache) make_run_folder();
            if (!learn_folder_on_volume()) {
                if (for_cache) return false;
                fatal_open_failed(target_directory);
            }
            folder_known = true;
        }
        // Every folder on the way is made new by this run, and the file is created new
        // (CREATE_NEW never opens what is there, a link included), then checked to be in
        // its own place before anything is written into it.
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
            file = reopen_duplicate(record_path);
        }
        if (file == INVALID_HANDLE_VALUE) {
            if (for_cache) return false;
            fatal_open_failed(record_path);
        }
        std::uint32_t error = 0;
        if (for_cache) {
            bool written = extract_record_content(file, size, &error);
            if (!written) CloseHandle(file);
            if (!written || !flush_and_close(file)) return false;
            continue;
        }
        record_being_written = file;
        bool written = extract_record_content(file, size, &error);
        close_record_being_written();
        if (!written) fatal_unpack_failed(error);
    }
    close_attached_data();
    return true;
}

}  // namespace

bool record_name_is_contained(const wchar_t* name) {
    if (name[0] == L'\0' || is_separator(name[0])) return false;
    if (std::wcschr(name, L':') != nullptr) return false;
    const wchar_t* component = name;
    for (const wchar_t* c = name;; ++c) {
        if (*c == L'\0' || is_separator(*c)) {
            std::size_t length = static_cast<std::size_t>(c - component);
            if (length == 0) return false;
            if (component[0] == L'.' && (length == 1 || (length == 2 && component[1] == L'.'))) {
                return false;
            }
            if (is_reserved_device_name(component, length)) return false;
            if (*c == L'\0') return true;
            component = c + 1;
        }
    }
}

void unpack_records(launcher_role role) { unpack_all_records(role, false); }

void close_record_being_written() {
    if (record_being_written == INVALID_HANDLE_VALUE) return;
    CloseHandle(record_being_written);
    record_being_written = INVALID_HANDLE_VALUE;
}

bool unpack_records_for_cache() {
    start_flushing();
    bool unpacked = unpack_all_records(launcher_role::parent, true);
    // Every handle is closed before the caller removes or renames the folder.
    return finish_flushing() && unpacked;
}
