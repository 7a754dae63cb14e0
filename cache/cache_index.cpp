#include "cache/cache_index.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"
#include "base/file_identity.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "payload/attached_data_format.h"
#include "payload/cache_index_format.h"
#include "payload/cache_index_writer.h"
#include "payload/attached_data_reader.h"

namespace {

wchar_t index_path[path_capacity];
wchar_t entry_path[path_capacity];  // an entry of the folder being checked or walked
WIN32_FIND_DATAW walk_found;

// The index being written: a chunk of it at a time.
HANDLE index_file = INVALID_HANDLE_VALUE;

// One entry of the index against the disk: there, of its kind, no link, a file of its size.
// path holds the folder's path (folder_length units) and room for the entry's name.
// A link in a directory's place carries the reparse-point attribute, on Windows and under
// Wine alike (Wine 8 reports a Unix link to a directory so; one to a file it reports as the
// file, which is why the main library's own place is checked apart). Asking the file system
// for each directory's path as well found nothing more and cost a request per directory
// (docs/benchmark-history.md, "The cached warm and first starts").
bool entry_matches(wchar_t* path, std::size_t folder_length, const unsigned char* name,
                   std::size_t units, std::uint16_t kind, std::uint64_t size) {
    if (folder_length + 1 + units + 1 > path_capacity || units == 0) return false;
    path[folder_length] = L'\\';
    for (std::size_t i = 0; i < units; ++i) {
        path[folder_length + 1 + i] = static_cast<wchar_t>(cache_index_u16(name + 2 * i));
    }
    path[folder_length + 1 + units] = L'\0';
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    bool is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (kind == cache_entry_directory) return is_directory;
    std::uint64_t on_disk =
        static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return kind == cache_entry_file && !is_directory && on_disk == size;
}

// The check of an index, shared by the main thread and a helper: each takes every second
// entry (share 0 or 1 of ways), with a path buffer of its own; a mismatch found by either
// stops both. The index's form is checked whole by each: the maker first, the content entry
// last, holding this executable's content id and the number of files listed before it.
struct index_check {
    const unsigned char* buffer;
    std::size_t size;
    const wchar_t* folder_path;
    std::size_t ways;
    std::atomic<bool> failed{false};
    unsigned char content_id[cache_content_id_bytes];  // this executable's
};

wchar_t helper_entry_path[path_capacity];  // the helper thread's entry_path

bool check_share(index_check& check, std::size_t share, wchar_t* path) {
    const unsigned char* buffer = check.buffer;
    std::size_t size = check.size;
    if (size < sizeof cache_index_magic ||
        std::memcmp(buffer, cache_index_magic, sizeof cache_index_magic) != 0)
        return false;
    std::size_t folder_length = std::wcslen(check.folder_path);
    if (folder_length + 1 > path_capacity) return false;
    std::wmemcpy(path, check.folder_path, folder_length + 1);
    std::size_t number = 0;
    std::uint64_t files = 0;
    for (std::size_t at = sizeof cache_index_magic; at < size; ++number) {
        if (size - at < cache_entry_header_bytes) return false;
        std::uint16_t kind = cache_index_u16(buffer + at);
        std::size_t units = cache_index_u16(buffer + at + 2);
        std::uint64_t file_size = cache_index_u64(buffer + at + 4);
        bool first = at == sizeof cache_index_magic;
        at += cache_entry_header_bytes;
        if (size - at < 2 * units) return false;
        // The maker comes first, once; it names nothing in the folder.
        if (first != (kind == cache_entry_maker)) return false;
        // The content entry comes last, once: the attached data's content id, and the count of
        // the files before it. An index cut short, or made for other attached data, fails here.
        if (kind == cache_entry_content) {
            return at + 2 * units == size && units == cache_content_id_units &&
                   std::memcmp(buffer + at, check.content_id, cache_content_id_bytes) == 0 &&
                   file_size == files;
        }
        if (kind == cache_entry_file) ++files;
        if (!first && number % check.ways == share) {
            if (check.failed.load(std::memory_order_relaxed)) return false;
            if (!entry_matches(path, folder_length, buffer + at, units, kind, file_size)) {
                check.failed.store(true);
                return false;
            }
        }
        at += 2 * units;
    }
    return false;  // no content entry
}

DWORD WINAPI check_helper_share(void* parameter) {
    auto* check = static_cast<index_check*>(parameter);
    if (!check_share(*check, 1, helper_entry_path)) check->failed.store(true);
    return 0;
}

// An index of at least this many bytes (a few hundred entries) is checked on two threads:
// under Wine two threads take 0.69x of one over the large corpus's 2,906 entries
// (BENCHMARKS.md, "The warm check's limit under Wine"); a thread's start costs more than a
// small index's whole check.
constexpr std::size_t index_bytes_for_two_threads = 32768;

// Every entry of the index in buffer (size bytes) matches the folder at folder_path.
bool index_matches(const unsigned char* buffer, std::size_t size, const wchar_t* folder_path) {
    index_check check{buffer, size, folder_path, 1, {}, {}};
    read_content_id(check.content_id);
    if (size < index_bytes_for_two_threads) return check_share(check, 0, entry_path);
    check.ways = 2;
    HANDLE helper =
        CreateThread(nullptr /* default security */, thread_stack_reserve, check_helper_share,
                     &check, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (helper == nullptr) {
        check.ways = 1;  // no thread: the main thread checks everything
        return check_share(check, 0, entry_path);
    }
    bool mine = check_share(check, 0, entry_path);
    if (!mine) check.failed.store(true);
    // The helper reads the buffer and the folder's path: it ends before either goes.
    // (INFINITE: it makes no call that can wait for this thread.)
    WaitForSingleObject(helper, INFINITE);
    CloseHandle(helper);
    return mine && !check.failed.load();
}

// The index's bytes to its file (begin_cache_index).
bool write_index_bytes(const unsigned char* bytes, std::size_t count) {
    DWORD written = 0;
    return WriteFile(index_file, bytes, static_cast<DWORD>(count), &written, nullptr) &&
           written == count;
}

void put_index_entry(std::uint16_t kind, const wchar_t* relative_name, std::uint64_t size) {
    put_cache_index_entry(kind, relative_name, std::wcslen(relative_name), size);
}

std::uint64_t files_put = 0;  // the file entries of the index being written

// Lists the directory at entry_path (length units long; the folder's own path takes
// folder_length of them) into the index, directories before their contents. The folder
// was made by this run a moment ago; an entry that is a link (something else put it
// there) fails the walk.
bool walk_into_index(std::size_t length, std::size_t folder_length) {
    if (length + 3 > path_capacity) return false;
    entry_path[length] = L'\\';
    entry_path[length + 1] = L'*';
    entry_path[length + 2] = L'\0';
    HANDLE search =
        FindFirstFileExW(entry_path, FindExInfoBasic, &walk_found, FindExSearchNameMatch,
                         nullptr /* no filter */, FIND_FIRST_EX_LARGE_FETCH);
    entry_path[length] = L'\0';
    if (search == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        const wchar_t* name = walk_found.cFileName;
        if (is_dot_name(name, std::wcslen(name))) continue;
        // The index never lists itself: it is open and still growing.
        if (length == folder_length && std::wcscmp(name, cache_index_file_name()) == 0) continue;
        std::size_t name_length = std::wcslen(name);
        if (length + 1 + name_length + 1 > path_capacity ||
            (walk_found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            ok = false;
            break;
        }
        entry_path[length] = L'\\';
        std::wmemcpy(entry_path + length + 1, name, name_length + 1);
        const wchar_t* relative = entry_path + folder_length + 1;
        if (walk_found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            put_index_entry(cache_entry_directory, relative, 0);
            // walk_found is overwritten below; the name is kept in entry_path.
            ok = walk_into_index(length + 1 + name_length, folder_length);
        } else {
            std::uint64_t size = static_cast<std::uint64_t>(walk_found.nFileSizeHigh) << 32 |
                                 walk_found.nFileSizeLow;
            put_index_entry(cache_entry_file, relative, size);
            ++files_put;
        }
        entry_path[length] = L'\0';
    } while (ok && cache_index_intact() && FindNextFileW(search, &walk_found));
    // A search that ends for any other reason than its last entry has not listed everything.
    if (ok && cache_index_intact() && last_error() != ERROR_NO_MORE_FILES) ok = false;
    FindClose(search);
    return ok && cache_index_intact();
}

}  // namespace

const wchar_t* cache_index_file_name() {
    static wchar_t name[sizeof cache_index_name];
    if (name[0] == L'\0') widen_ascii(cache_index_name, name, sizeof cache_index_name);
    return name;
}

bool read_and_check_index(HANDLE index, const wchar_t* folder_path) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(index, &size) || size.QuadPart <= 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > cache_index_size_limit) {
        return false;
    }
    std::size_t bytes = static_cast<std::size_t>(size.QuadPart);
    auto* buffer = static_cast<unsigned char*>(std::malloc(bytes));
    if (buffer == nullptr) return false;
    DWORD read = 0;
    bool matches = ReadFile(index, buffer, static_cast<DWORD>(bytes), &read, nullptr) &&
                   read == bytes && index_matches(buffer, bytes, folder_path);
    std::free(buffer);
    return matches;
}

bool write_cache_index(const wchar_t* work_path) {
    if (!join_path(index_path, work_path, L"\\", cache_index_file_name())) return false;
    // CREATE_NEW: a record of the application can't take the index's place.
    index_file = CreateFileW(index_path, GENERIC_WRITE, 0 /* no sharing */,
                             nullptr /* not inheritable */, CREATE_NEW, 0, nullptr);
    if (index_file == INVALID_HANDLE_VALUE) return false;
    begin_cache_index(write_index_bytes);
    put_cache_index_bytes(cache_index_magic, sizeof cache_index_magic);
    put_index_entry(cache_entry_maker, own_executable_path(false), 0);
    std::size_t folder_length = std::wcslen(work_path);
    std::wmemcpy(entry_path, work_path, folder_length + 1);
    files_put = 0;
    bool ok = walk_into_index(folder_length, folder_length);
    // Last, the content entry: the content id as 16 units of its bytes in pairs, and the count.
    unsigned char content_id[cache_content_id_bytes];
    read_content_id(content_id);
    wchar_t content_name[cache_content_id_units + 1];
    for (std::size_t i = 0; i < cache_content_id_units; ++i) {
        content_name[i] = static_cast<wchar_t>(content_id[2 * i] | content_id[2 * i + 1] << 8);
    }
    content_name[cache_content_id_units] = L'\0';
    put_cache_index_entry(cache_entry_content, content_name, cache_content_id_units, files_put);
    ok = finish_cache_index() && ok && FlushFileBuffers(index_file);
    CloseHandle(index_file);
    index_file = INVALID_HANDLE_VALUE;
    return ok;
}

bool folder_made_here(HANDLE folder) {
    HANDLE index = open_relative(folder, cache_index_file_name(), GENERIC_READ, FILE_SHARE_READ,
                                 relative_entry::existing);
    if (index == INVALID_HANDLE_VALUE) return false;
    // The magic and the maker's entry: at most path_capacity units of name.
    static unsigned char
        head[sizeof cache_index_magic + cache_entry_header_bytes + 2 * path_capacity];
    DWORD read = 0;
    bool ok = ReadFile(index, head, sizeof head, &read, nullptr) != 0;
    CloseHandle(index);
    if (!ok || read < sizeof cache_index_magic + cache_entry_header_bytes ||
        (std::memcmp(head, cache_index_magic, sizeof cache_index_magic) != 0 &&
         std::memcmp(head, cache_index_earlier_magic, sizeof cache_index_magic) != 0) ||
        cache_index_u16(head + sizeof cache_index_magic) != cache_entry_maker) {
        return false;
    }
    std::size_t units = cache_index_u16(head + sizeof cache_index_magic + 2);
    const unsigned char* name = head + sizeof cache_index_magic + cache_entry_header_bytes;
    if (units >= path_capacity ||
        read - sizeof cache_index_magic - cache_entry_header_bytes < 2 * units)
        return false;
    wchar_t maker[path_capacity];
    for (std::size_t i = 0; i < units; ++i)
        maker[i] = static_cast<wchar_t>(cache_index_u16(name + 2 * i));
    maker[units] = L'\0';
    return CompareStringOrdinal(maker, -1, own_executable_path(false), -1,
                                TRUE /* ignore case */) == CSTR_EQUAL;
}
