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

// The current record's name, and the target directory, a backslash and that name.
wchar_t name_buffer[record_name_capacity];
wchar_t record_path[path_capacity];
wchar_t final_name[path_capacity];  // a created file's name on its volume

unsigned char write_chunk[write_chunk_size];

// The default mode's record file being written, or INVALID_HANDLE_VALUE: a fatal report
// (damaged data in the middle of a record) ends the run with it open, and the clean-up at
// the end closes it (close_record_being_written) before it removes the folder. Main
// thread only.
HANDLE record_being_written = INVALID_HANDLE_VALUE;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

void build_record_path() {
    copy_bounded(record_path, target_directory, path_capacity);
    append_char_bounded(record_path, L'\\', path_capacity);
    append_bounded(record_path, name_buffer, path_capacity);
}

// What a stop that watches this run asks of the writer (set_stop_check): whether it has begun,
// and, once it has, that the writer closes what it holds and parks for good. Written once by
// the main thread before the run thread starts; null: no stop watches (a child role, a test).
bool (*stop_check_has_begun)() = nullptr;
void (*stop_check_park)(HANDLE held) = nullptr;

bool stop_began() { return stop_check_has_begun != nullptr && stop_check_has_begun(); }

// A stop has begun: its thread removes the folder and ends the process. The writer closes what
// it holds and writes nothing more, so that the removal finds no open file and nothing new
// appears behind it; the park never returns.
[[noreturn]] void yield_to_stop(HANDLE file) {
    if (file == record_being_written) record_being_written = INVALID_HANDLE_VALUE;
    stop_check_park(file);
    __builtin_unreachable();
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
        if (stop_began()) yield_to_stop(file);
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
    unpacked_files.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The close pool. Closing a written file is where a virus scanner or an indexer does its
// work on Windows (milliseconds a file), and a cached folder's files are also flushed to the
// disk: both happen on a few threads of their own while the main thread decodes and writes
// the next files. The main thread hands each written file's handle over through a bounded
// queue and never touches it again; a worker flushes it (a cached folder's first start) and
// closes it. Every close, and every error of one, is seen before the run goes on
// (finish_closing): before the child starts, or before a cached folder is indexed. The queue,
// its counts and flags are guarded by close_lock; close_threads and close_thread_count are
// written by the main thread only (hand_over_file, finish_closing).
// Workers are started as the queue needs them, another each time a file is handed over while
// files wait and no worker is free, up to close_pool_size. Before the first, the main thread
// closes each file itself and times the close: the pool starts at the first close (or flush)
// that takes longer than close_slow_us, a scanner at work, or once close_inline_limit files
// were closed so. Under Wine a close takes tens of microseconds, and starting a thread costs
// more than closing a small application's files.
// Eight, chosen by measurement (BENCHMARKS.md, "The close pool's size": with closes made 2 ms
// slower, 8 workers ran the large corpus 7% faster than 4, 2 and 1 much slower; a worker is
// started only when closes back up, so the cap costs nothing where they don't). A benchmark
// build of another size defines TORVEL_CLOSE_POOL_SIZE.
#ifndef TORVEL_CLOSE_POOL_SIZE
#define TORVEL_CLOSE_POOL_SIZE 8
#endif
constexpr int close_pool_size = TORVEL_CLOSE_POOL_SIZE;
static_assert(close_pool_size >= 1, "at least one worker");
constexpr int close_inline_limit = 64;
constexpr LONGLONG close_slow_us = 1000;
int close_inline_count = 0;      // main thread only
bool close_pool_wanted = false;  // main thread only
LARGE_INTEGER close_clock_frequency{};
constexpr int close_queue_capacity = 64;
SRWLOCK close_lock = SRWLOCK_INIT;
CONDITION_VARIABLE close_work = CONDITION_VARIABLE_INIT;  // a handle queued, or the end
CONDITION_VARIABLE close_room = CONDITION_VARIABLE_INIT;  // a slot freed
CONDITION_VARIABLE close_idle = CONDITION_VARIABLE_INIT;  // nothing queued or being closed
HANDLE close_queue[close_queue_capacity];
int close_first = 0;
int close_count = 0;          // queued, not yet taken by a worker
int close_busy = 0;           // taken by a worker, not yet closed
int close_waiting = 0;        // workers waiting for work
bool close_flushing = false;  // flush each file before closing it (a cached folder)
bool close_ending = false;    // no more handles are queued; workers end once the queue is empty
DWORD close_error = 0;        // the system's code of the first failed flush or close, or 0
HANDLE close_threads[close_pool_size];
int close_thread_count = 0;

// Flushes (when asked) and closes file; the system's code of what failed, or 0. Under Wine a
// close of a valid file handle never fails: the wine server closes the handle first, and the
// result of the process's own close(2) of its descriptor is not reported (measured: a file
// being closed can already be deleted by another thread). A failed close is Windows' (a
// network file system's or a filter driver's error at close).
DWORD flush_and_close(HANDLE file, bool flush) {
    DWORD error = 0;
    if (flush && !FlushFileBuffers(file)) error = last_error();
    if (!CloseHandle(file) && error == 0) error = last_error();
    return error;
}

DWORD WINAPI close_files(void*) {
    AcquireSRWLockExclusive(&close_lock);
    for (;;) {
        while (close_count == 0 && !close_ending) {
            ++close_waiting;
            SleepConditionVariableSRW(&close_work, &close_lock, INFINITE, 0);
            --close_waiting;
        }
        if (close_count == 0) break;
        HANDLE file = close_queue[close_first];
        close_first = (close_first + 1) % close_queue_capacity;
        --close_count;
        ++close_busy;
        bool flush = close_flushing;
        WakeConditionVariable(&close_room);
        ReleaseSRWLockExclusive(&close_lock);
        DWORD error = flush_and_close(file, flush);
        AcquireSRWLockExclusive(&close_lock);
        --close_busy;
        if (close_error == 0) close_error = error;
        if (close_count == 0 && close_busy == 0) WakeAllConditionVariable(&close_idle);
    }
    ReleaseSRWLockExclusive(&close_lock);
    return 0;
}

// Main thread, before the first file is handed over.
void start_closing(bool flush) {
    close_first = close_count = close_busy = close_waiting = 0;
    close_flushing = flush;
    close_ending = false;
    close_error = 0;
    close_thread_count = 0;
    close_inline_count = 0;
    close_pool_wanted = false;
    QueryPerformanceFrequency(&close_clock_frequency);  // never fails since Windows XP
}

// Takes over the handle of a written file: queued for a worker, or closed on the spot when
// no worker could be started or the pool was emptied for a stop (close_pending_files). False
// when a flush or close has failed so far. Once a stop has begun, the file is closed here
// and the writer waits for the stop to end the process (yield_to_stop).
bool hand_over_file(HANDLE file) {
    if (close_thread_count == 0 && !close_pool_wanted && close_inline_count < close_inline_limit &&
        !stop_began()) {
        ++close_inline_count;
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        DWORD error = flush_and_close(file, close_flushing);
        QueryPerformanceCounter(&after);
        if ((after.QuadPart - before.QuadPart) * 1000000 >
            close_slow_us * close_clock_frequency.QuadPart) {
            close_pool_wanted = true;
        }
        AcquireSRWLockExclusive(&close_lock);
        if (close_error == 0) close_error = error;
        bool failed = close_error != 0;
        ReleaseSRWLockExclusive(&close_lock);
        return !failed;
    }
    AcquireSRWLockExclusive(&close_lock);
    if (!close_ending && close_thread_count < close_pool_size &&
        (close_thread_count == 0 || (close_count > 0 && close_waiting == 0))) {
        HANDLE thread =
            CreateThread(nullptr /* not inheritable */, 64 * 1024 /* stack reserve */, close_files,
                         nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr /* id */);
        // A worker that can't be started leaves the work to those that run, or to this
        // thread when none does.
        if (thread != nullptr) close_threads[close_thread_count++] = thread;
    }
    while (!close_ending && close_thread_count > 0 && close_count == close_queue_capacity) {
        SleepConditionVariableSRW(&close_room, &close_lock, INFINITE, 0);
    }
    // A stop has begun before it empties the pool, so a stop that emptied it is seen here.
    if (close_ending || close_thread_count == 0 || stop_began()) {
        bool flush = close_flushing;
        ReleaseSRWLockExclusive(&close_lock);
        if (stop_began()) yield_to_stop(file);
        DWORD error = flush_and_close(file, flush);
        AcquireSRWLockExclusive(&close_lock);
        if (close_error == 0) close_error = error;
    } else {
        close_queue[(close_first + close_count) % close_queue_capacity] = file;
        ++close_count;
        WakeConditionVariable(&close_work);
    }
    bool failed = close_error != 0;
    ReleaseSRWLockExclusive(&close_lock);
    return !failed;
}

// Main thread, after the last file was handed over: waits until every file is flushed and
// closed and the workers have ended. The system's code of the first failed flush or close,
// or 0.
DWORD finish_closing() {
    AcquireSRWLockExclusive(&close_lock);
    close_ending = true;
    WakeAllConditionVariable(&close_work);
    ReleaseSRWLockExclusive(&close_lock);
    for (int i = 0; i < close_thread_count; ++i) {
        // Its result is not examined: a worker only ends by itself, and only a wait that
        // can't be made fails, which leaves nothing better to do than go on.
        WaitForSingleObject(close_threads[i], INFINITE);
        CloseHandle(close_threads[i]);
    }
    close_thread_count = 0;
    AcquireSRWLockExclusive(&close_lock);
    DWORD error = close_error;
    ReleaseSRWLockExclusive(&close_lock);
    return error;
}

// The record loop of both unpack_records and unpack_records_for_cache; every written file is
// handed to the close pool. for_cache: a file that can't be created, written, flushed or
// closed makes it return false, the reader still open.
bool unpack_all_records(launcher_role role, bool for_cache) {
    bool folder_known = false;
    for (;;) {
        if (!read_record_name(name_buffer)) break;  // end marker
        build_record_path();
        if (!record_name_is_contained(name_buffer)) fatal_open_failed(record_path);

        if (main_library_path[0] == L'\0') {
            copy_bounded(main_library_path, record_path, path_capacity);
            if (role == launcher_role::child) return true;
        }

        std::uint64_t size = 0;
        read_attached_data(&size, record_size_field_bytes);  // little-endian, as is x64
        if (stop_began()) yield_to_stop(INVALID_HANDLE_VALUE);
        if (!folder_known) {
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
        if (!for_cache) record_being_written = file;
        bool written = extract_record_content(file, size, &error);
        if (!for_cache) record_being_written = INVALID_HANDLE_VALUE;
        if (!written) {
            CloseHandle(file);  // its result adds nothing: the run fails on the write
            if (for_cache) return false;
            fatal_unpack_failed(error);
        }
        if (!hand_over_file(file)) {  // an earlier file's close failed
            if (for_cache) return false;
            fatal_unpack_failed(finish_closing());
        }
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

void unpack_records(launcher_role role) {
    start_closing(false);
    unpack_all_records(role, false);
    // Every file is closed, and its close seen to succeed, before the child starts.
    DWORD error = finish_closing();
    if (error != 0) fatal_unpack_failed(error);
}

void close_record_being_written() {
    if (record_being_written == INVALID_HANDLE_VALUE) return;
    CloseHandle(record_being_written);
    record_being_written = INVALID_HANDLE_VALUE;
}

bool unpack_records_for_cache() {
    start_closing(true);
    bool unpacked = unpack_all_records(launcher_role::parent, true);
    // Every handle is closed before the caller indexes, removes or renames the folder.
    return finish_closing() == 0 && unpacked;
}

void set_stop_check(bool (*has_begun)(), void (*park)(HANDLE held)) {
    stop_check_has_begun = has_begun;
    stop_check_park = park;
}

void close_pending_files(DWORD bound_ms) {
    // Taken from the queue under the lock and closed here, outside it: a worker that has not
    // started yet (under Wine it may wait for the loader's lock) is never waited for.
    HANDLE queued[close_queue_capacity];
    int taken = 0;
    AcquireSRWLockExclusive(&close_lock);
    close_ending = true;
    while (close_count > 0) {
        queued[taken++] = close_queue[close_first];
        close_first = (close_first + 1) % close_queue_capacity;
        --close_count;
    }
    WakeAllConditionVariable(&close_work);
    WakeAllConditionVariable(&close_room);
    ReleaseSRWLockExclusive(&close_lock);
    // Results not examined: the folder that holds these files is being removed.
    for (int i = 0; i < taken; ++i) CloseHandle(queued[i]);
    ULONGLONG deadline = GetTickCount64() + bound_ms;
    AcquireSRWLockExclusive(&close_lock);
    while (close_busy > 0) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;  // a close that hangs keeps its file; the removal leaves it
        SleepConditionVariableSRW(&close_idle, &close_lock, static_cast<DWORD>(deadline - now), 0);
    }
    ReleaseSRWLockExclusive(&close_lock);
}
