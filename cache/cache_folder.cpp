#include "cache/cache_folder.h"

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/fatal.h"
#include "base/file_identity.h"
#include "base/run_state.h"
#include "fs/dead_runs.h"
#include "fs/run_token.h"
#include "fs/tree_removal.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "paths/runtime_spec.h"
#include "supervise/progress.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"
#include "payload/directories.h"
#include "payload/extraction.h"

namespace {

// The cache root: this folder in the local application-data folder.
constexpr const wchar_t* cache_root_leaf = L"\\torvel";

// The index: this magic, then one entry per directory and file, in the order of a walk
// (a directory before what it holds), up to the end of the file:
//   kind (16 bits: 0 directory, 1 file, 2 maker) | name length in units (16 bits) |
//   size (64 bits; 0 for a directory) | the name relative to the folder, backslashes, no
//   terminator. All little-endian.
// The first entry is the maker: the full path of the executable whose first start made the
// folder (its module file name), size 0. It tells products apart (cache_folder.h).
constexpr char index_magic[4] = {'T', 'V', 'C', '2'};
constexpr std::uint16_t entry_directory = 0;
constexpr std::uint16_t entry_file = 1;
constexpr std::uint16_t entry_maker = 2;
constexpr std::size_t entry_header_bytes = 12;

wchar_t root_path[path_capacity];
wchar_t root_as_read[path_capacity];  // the root as the registry or the shell gives it
// The root's identity: every folder under it is checked to be its entry by the one place
// check (handle_is_at_place, fs/tree_removal.h).
file_identity root_identity;
wchar_t folder_path[path_capacity];  // root\<name>-<id>
wchar_t work_path[path_capacity];    // a work or set-aside folder
file_identity work_identity;         // of the work folder this run made
wchar_t index_path[path_capacity];
wchar_t entry_path[path_capacity];  // an entry of the folder being checked or walked
WIN32_FIND_DATAW walk_found;

// The index of the folder in use; never closed (see cache_folder.h).
HANDLE held_index = INVALID_HANDLE_VALUE;

// The index being written: a chunk of it at a time.
HANDLE index_file = INVALID_HANDLE_VALUE;
unsigned char index_chunk[32768];
std::size_t index_chunk_used = 0;
bool index_write_failed = false;

bool join(wchar_t* out, const wchar_t* first, const wchar_t* second, const wchar_t* third,
          const wchar_t* fourth) {
    const wchar_t* parts[] = {first, second, third, fourth};
    std::size_t at = 0;
    for (const wchar_t* part : parts) {
        std::size_t length = std::wcslen(part);
        if (at + length + 1 > path_capacity) return false;
        std::wmemcpy(out + at, part, length);
        at += length;
    }
    out[at] = L'\0';
    return true;
}

const wchar_t* index_name() {
    static wchar_t name[sizeof cache_index_name];
    if (name[0] == L'\0') widen_ascii(cache_index_name, name, sizeof cache_index_name);
    return name;
}

std::uint16_t read_u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint64_t read_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The entry at path (relative, its name in the folder at folder_path, whose identity is
// folder), opened as itself, is in its own place there (handle_is_at_place). Wine reports a
// Unix link to a file as the plain file it points to and opens through it; only the check
// tells.
bool in_own_place(const wchar_t* path, const file_identity& folder, const wchar_t* relative) {
    HANDLE entry = open_as_itself(path, FILE_READ_ATTRIBUTES);
    if (entry == INVALID_HANDLE_VALUE) return false;
    bool placed = handle_is_at_place(entry, folder_path, folder, relative);
    CloseHandle(entry);
    return placed;
}

// One entry of the index against the disk: there, of its kind, no link, a file of its size.
// A link in a directory's place carries the reparse-point attribute, on Windows and under
// Wine alike (Wine 8 reports a Unix link to a directory so; one to a file it reports as the
// file, which is why the main library's own place is checked apart). Asking the file system
// for each directory's path as well found nothing more and cost a request per directory
// (BENCHMARKS.md, "Cached executables").
bool entry_matches(std::size_t folder_length, const unsigned char* name, std::size_t units,
                   std::uint16_t kind, std::uint64_t size) {
    if (folder_length + 1 + units + 1 > path_capacity || units == 0) return false;
    entry_path[folder_length] = L'\\';
    for (std::size_t i = 0; i < units; ++i) {
        entry_path[folder_length + 1 + i] = static_cast<wchar_t>(read_u16(name + 2 * i));
    }
    entry_path[folder_length + 1 + units] = L'\0';
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(entry_path, GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    bool is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (kind == entry_directory) return is_directory;
    std::uint64_t on_disk =
        static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return kind == entry_file && !is_directory && on_disk == size;
}

// Every entry of the index in buffer (size bytes) matches the folder in folder_path.
bool index_matches(const unsigned char* buffer, std::size_t size) {
    if (size < sizeof index_magic || std::memcmp(buffer, index_magic, sizeof index_magic) != 0)
        return false;
    std::size_t folder_length = std::wcslen(folder_path);
    std::wmemcpy(entry_path, folder_path, folder_length + 1);
    for (std::size_t at = sizeof index_magic; at < size;) {
        if (size - at < entry_header_bytes) return false;
        std::uint16_t kind = read_u16(buffer + at);
        std::size_t units = read_u16(buffer + at + 2);
        std::uint64_t file_size = read_u64(buffer + at + 4);
        bool first = at == sizeof index_magic;
        at += entry_header_bytes;
        if (size - at < 2 * units) return false;
        // The maker comes first, once; it names nothing in the folder.
        if (first != (kind == entry_maker)) return false;
        if (!first && !entry_matches(folder_length, buffer + at, units, kind, file_size))
            return false;
        at += 2 * units;
    }
    return true;
}

// The index file at index_path, read whole and checked against folder_path.
bool read_and_check_index(HANDLE index) {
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
                   read == bytes && index_matches(buffer, bytes);
    std::free(buffer);
    return matches;
}

void put_index_bytes(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0 && !index_write_failed) {
        if (index_chunk_used == sizeof index_chunk) {
            DWORD written = 0;
            if (!WriteFile(index_file, index_chunk, sizeof index_chunk, &written, nullptr) ||
                written != sizeof index_chunk) {
                index_write_failed = true;
            }
            index_chunk_used = 0;
        }
        std::size_t n = sizeof index_chunk - index_chunk_used;
        if (n > count) n = count;
        std::memcpy(index_chunk + index_chunk_used, p, n);
        index_chunk_used += n;
        p += n;
        count -= n;
    }
}

void put_index_entry(std::uint16_t kind, const wchar_t* relative_name, std::uint64_t size) {
    std::size_t units = std::wcslen(relative_name);
    if (units > 0xFFFF) {
        index_write_failed = true;
        return;
    }
    unsigned char header[entry_header_bytes];
    header[0] = static_cast<unsigned char>(kind);
    header[1] = static_cast<unsigned char>(kind >> 8);
    header[2] = static_cast<unsigned char>(units);
    header[3] = static_cast<unsigned char>(units >> 8);
    for (int i = 0; i < 8; ++i) header[4 + i] = static_cast<unsigned char>(size >> (8 * i));
    put_index_bytes(header, sizeof header);
    for (std::size_t i = 0; i < units; ++i) {
        unsigned char unit[2] = {static_cast<unsigned char>(relative_name[i]),
                                 static_cast<unsigned char>(relative_name[i] >> 8)};
        put_index_bytes(unit, 2);
    }
}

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
        if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0')))
            continue;
        // The index never lists itself: it is open and still growing.
        if (length == folder_length && std::wcscmp(name, index_name()) == 0) continue;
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
            put_index_entry(entry_directory, relative, 0);
            // walk_found is overwritten below; the name is kept in entry_path.
            ok = walk_into_index(length + 1 + name_length, folder_length);
        } else {
            std::uint64_t size = static_cast<std::uint64_t>(walk_found.nFileSizeHigh) << 32 |
                                 walk_found.nFileSizeLow;
            put_index_entry(entry_file, relative, size);
        }
        entry_path[length] = L'\0';
    } while (ok && !index_write_failed && FindNextFileW(search, &walk_found));
    // A search that ends for any other reason than its last entry has not listed everything.
    if (ok && !index_write_failed && last_error() != ERROR_NO_MORE_FILES) ok = false;
    FindClose(search);
    return ok && !index_write_failed;
}

// Writes the index of the work folder at work_path, last of all, and flushes it.
bool write_index() {
    if (!join(index_path, work_path, L"\\", index_name(), L"")) return false;
    // CREATE_NEW: a record of the application can't take the index's place.
    index_file = CreateFileW(index_path, GENERIC_WRITE, 0 /* no sharing */,
                             nullptr /* not inheritable */, CREATE_NEW, 0, nullptr);
    if (index_file == INVALID_HANDLE_VALUE) return false;
    index_chunk_used = 0;
    index_write_failed = false;
    put_index_bytes(index_magic, sizeof index_magic);
    put_index_entry(entry_maker, own_executable_path(false), 0);
    std::size_t folder_length = std::wcslen(work_path);
    std::wmemcpy(entry_path, work_path, folder_length + 1);
    bool ok = walk_into_index(folder_length, folder_length);
    DWORD written = 0;
    ok = ok && !index_write_failed &&
         WriteFile(index_file, index_chunk, static_cast<DWORD>(index_chunk_used), &written,
                   nullptr) &&
         written == index_chunk_used && FlushFileBuffers(index_file);
    CloseHandle(index_file);
    index_file = INVALID_HANDLE_VALUE;
    return ok;
}

// Unpacks the attached data into a new work folder beside the final one and indexes it.
// On failure the work folder is removed. main_library_path is left empty either way: it
// is formed again from the folder that is used.
bool unpack_into_work_folder(const wchar_t* folder_name) {
    if (!join_run_folder(work_path, folder_name, cache_work_marker)) return false;
    // New and private, as the default mode's folder: a name that is taken is not used.
    if (!create_private_directory(work_path)) return false;
    HANDLE work = open_as_itself(work_path, FILE_READ_ATTRIBUTES);
    bool known = work != INVALID_HANDLE_VALUE && identity_of(work, &work_identity);
    if (work != INVALID_HANDLE_VALUE) CloseHandle(work);
    if (!known) return false;  // a folder without identity: a later start removes it
    copy_bounded(target_directory, work_path, path_capacity);
    main_library_path[0] = L'\0';
    open_attached_data();
    progress_begin();  // a first start only: a warm start unpacks nothing
    bool unpacked = unpack_records_for_cache();
    if (unpacked) progress_unpacked();
    if (!unpacked) close_attached_data();
    main_library_path[0] = L'\0';
    if (unpacked && write_index()) return true;
    remove_directory_tree(work_path, work_identity);  // what stays is removed by a later start
    return false;
}

// The work folder, by its identity, renamed to folder_path (no replacing).
bool rename_work_folder_into_place() {
    HANDLE work = open_as_itself(work_path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    if (work == INVALID_HANDLE_VALUE) return false;
    file_identity now;
    bool renamed = identity_of(work, &now) && same_file(now, work_identity) &&
                   rename_by_handle(work, folder_path);
    CloseHandle(work);
    return renamed;
}

// The registry calls of ntdll, which is in every process; advapi32 is not, and loading it
// (with sechost and ucrtbase) costs a warm start a share of its own work (BENCHMARKS.md,
// "Cached executables"). The value's
// layout is the system's KEY_VALUE_PARTIAL_INFORMATION (class 2), which MinGW's headers
// don't declare.
using rtl_open_current_user_fn = NTSTATUS(NTAPI*)(ACCESS_MASK, PHANDLE);
using nt_open_key_fn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
using nt_query_value_key_fn = NTSTATUS(NTAPI*)(HANDLE, PUNICODE_STRING, int, PVOID, ULONG, PULONG);
using nt_close_fn = NTSTATUS(NTAPI*)(HANDLE);
constexpr int key_value_partial_information = 2;
struct key_value_partial {
    ULONG title_index;
    ULONG type;
    ULONG data_length;
    wchar_t data[path_capacity];
};
key_value_partial registry_value;

template <typename Function>
Function from_ntdll(const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

UNICODE_STRING counted(const wchar_t* text) {
    UNICODE_STRING string;
    string.Length = static_cast<USHORT>(std::wcslen(text) * sizeof(wchar_t));
    string.MaximumLength = string.Length;
    string.Buffer = const_cast<wchar_t*>(text);
    return string;
}

// One string value (REG_SZ or REG_EXPAND_SZ) of a registry key into *out, terminated; false
// when it is not there or does not fit. root is the current user's key, or null for a full
// key name ("\\Registry\\Machine\\...").
bool read_registry_string(bool current_user, const wchar_t* key_path, const wchar_t* value,
                          key_value_partial* out) {
    auto open_current_user = from_ntdll<rtl_open_current_user_fn>("RtlOpenCurrentUser");
    auto open_key = from_ntdll<nt_open_key_fn>("NtOpenKey");
    auto query_value = from_ntdll<nt_query_value_key_fn>("NtQueryValueKey");
    auto close = from_ntdll<nt_close_fn>("NtClose");
    if (open_current_user == nullptr || open_key == nullptr || query_value == nullptr ||
        close == nullptr) {
        return false;
    }
    HANDLE user = nullptr;
    if (current_user && !NT_SUCCESS(open_current_user(KEY_READ, &user))) return false;
    UNICODE_STRING key_name = counted(key_path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &key_name, OBJ_CASE_INSENSITIVE, user, nullptr);
    HANDLE key = nullptr;
    NTSTATUS opened = open_key(&key, KEY_QUERY_VALUE, &attributes);
    if (user != nullptr) close(user);  // its result is not examined: not used again
    if (!NT_SUCCESS(opened)) return false;
    UNICODE_STRING value_name = counted(value);
    ULONG size = 0;
    NTSTATUS read = query_value(key, &value_name, key_value_partial_information, out,
                                sizeof *out - sizeof(wchar_t), &size);
    close(key);
    if (!NT_SUCCESS(read) || (out->type != REG_SZ && out->type != REG_EXPAND_SZ)) return false;
    // Stored with or without its terminator; terminated here.
    std::size_t units = out->data_length / sizeof(wchar_t);
    if (units >= path_capacity) return false;
    out->data[units] = L'\0';
    return true;
}

// The value of one variable of the user's environment as the system builds it at logon,
// never the process's own (which its starter chose): the user's volatile variables
// (USERPROFILE, LOCALAPPDATA, ...), then the user's own, then the system's; SystemRoot
// and SystemDrive from the Windows folder. False when the user has no such variable.
key_value_partial variable_value;
wchar_t windows_folder[MAX_PATH];

bool read_user_variable(const wchar_t* name, const wchar_t** value, bool* expandable) {
    if (read_registry_string(true, L"Volatile Environment", name, &variable_value) ||
        read_registry_string(true, L"Environment", name, &variable_value) ||
        read_registry_string(false,
                             L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session "
                             L"Manager\\Environment",
                             name, &variable_value)) {
        *value = variable_value.data;
        *expandable = variable_value.type == REG_EXPAND_SZ;
        return true;
    }
    bool root = _wcsicmp(name, L"SystemRoot") == 0, drive = _wcsicmp(name, L"SystemDrive") == 0;
    if (!root && !drive) return false;
    UINT n = GetSystemWindowsDirectoryW(windows_folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || (drive && (n < 2 || windows_folder[1] != L':'))) return false;
    if (drive) windows_folder[2] = L'\0';
    *value = windows_folder;
    *expandable = false;
    return true;
}

bool expand_for_user_literal(const wchar_t* text, wchar_t* out, std::size_t* used) {
    std::size_t units = std::wcslen(text);
    if (*used + units + 1 > path_capacity) return false;
    std::wmemcpy(out + *used, text, units + 1);
    *used += units;
    return true;
}

// root_path: path made full by GetFullPathNameW, without final backslashes. Only a path
// that is full already ("X:\..." or "\\server\...") is taken: a relative one would be
// read against the current directory.
bool normalise_root(const wchar_t* path) {
    bool full = (path[0] != L'\0' && path[1] == L':' && path[2] == L'\\') ||
                (path[0] == L'\\' && path[1] == L'\\');
    if (!full) return false;
    DWORD n = GetFullPathNameW(path, path_capacity, root_path, nullptr /* no file part */);
    if (n == 0 || n >= path_capacity) return false;
    std::size_t length = std::wcslen(root_path);
    while (length > 0 && root_path[length - 1] == L'\\') root_path[--length] = L'\0';
    return length > 0;
}

// Appends text to out (at *used units, path_capacity in all) with every %NAME% replaced by
// the user's variable (read_user_variable), expanded in turn where it is stored for that
// (to depth 4). "%%" and a lone '%' stay as they are, as the system leaves them; a
// variable the user does not have is refused (false), as is a result that doesn't fit.
bool expand_for_user(const wchar_t* text, wchar_t* out, std::size_t* used, int depth) {
    for (const wchar_t* c = text; *c != L'\0';) {
        const wchar_t* close = *c == L'%' ? std::wcschr(c + 1, L'%') : nullptr;
        if (close != nullptr && close > c + 1) {
            wchar_t name[256];
            std::size_t name_units = static_cast<std::size_t>(close - c - 1);
            if (name_units >= 256) return false;
            std::wmemcpy(name, c + 1, name_units);
            name[name_units] = L'\0';
            const wchar_t* value = nullptr;
            bool expandable = false;
            if (!read_user_variable(name, &value, &expandable)) return false;
            // The value is copied out of the shared buffer before a nested read reuses it.
            wchar_t* copy = _wcsdup(value);
            if (copy == nullptr) return false;
            bool expanded = expandable && depth > 0 ? expand_for_user(copy, out, used, depth - 1)
                                                    : expand_for_user_literal(copy, out, used);
            std::free(copy);
            if (!expanded) return false;
            c = close + 1;
            continue;
        }
        if (*used + 2 > path_capacity) return false;
        out[(*used)++] = *c++;
        out[*used] = L'\0';
    }
    return true;
}

// The "Local AppData" user shell folder from where the system keeps it for the user (its
// variables expanded as for the user, not from this process's environment), made a full
// path with GetFullPathNameW (no "." or ".." components, no trailing dots or spaces, which
// the removal's long-path form would take literally), into root_path without a final
// backslash; false when it is not there or can't be expanded. SHGetFolderPathW reads the
// same value, but shell32 brings user32 and gdi32 into the process, whose start-up under
// Wine costs more than a warm start's own work (BENCHMARKS.md, "Cached executables"); the
// cached run's process is the application's. Reading the user's variables from the
// registry costs a few calls into ntdll; ExpandEnvironmentStringsForUserW would load
// userenv and advapi32, as costly as the registry read above avoids.
bool read_local_appdata_folder() {
    if (!read_registry_string(
            true, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
            L"Local AppData", &registry_value)) {
        return false;
    }
    std::size_t used = 0;
    root_as_read[0] = L'\0';
    if (registry_value.type == REG_EXPAND_SZ) {
        if (!expand_for_user(registry_value.data, root_as_read, &used, 4)) return false;
    } else {
        copy_bounded(root_as_read, registry_value.data, path_capacity);
    }
    return normalise_root(root_as_read);
}

// The cache root the packer wrote (--cache-dir), or empty. Read and written by open_cache_root.
wchar_t chosen_root_spec[folder_spec_field_units + 1];
constexpr wchar_t cache_dir_token[] = L"{CACHE_DIR}";
constexpr std::size_t cache_dir_token_length = sizeof cache_dir_token / sizeof(wchar_t) - 1;

// The local application-data folder into root_path, as the default root takes it: the
// registry first; where it has no value, the shell, which knows the default.
bool find_local_appdata_folder() {
    if (read_local_appdata_folder()) return true;
    return expand_runtime_spec(root_as_read, L"{CACHE_DIR}", path_capacity) &&
           normalise_root(root_as_read);
}

// The chosen root's spec expanded into root_path; false for a spec the shared rules refuse
// (the packer refused it already) or one that can't be expanded. {CACHE_DIR} at its start is
// read as the default root reads it, so that a warm start loads no shell library for it.
bool expand_chosen_root() {
    std::size_t length = std::wcslen(chosen_root_spec);
    if (folder_spec_refusal(reinterpret_cast<const char16_t*>(chosen_root_spec), length) !=
        nullptr) {
        return false;
    }
    const wchar_t* rest = chosen_root_spec;
    if (_wcsnicmp(rest, cache_dir_token, cache_dir_token_length) == 0) {
        if (!find_local_appdata_folder()) return false;
        rest += cache_dir_token_length;
        if (!expand_runtime_spec(root_as_read, rest, path_capacity)) return false;
        if (std::wcslen(root_path) + std::wcslen(root_as_read) >= path_capacity) return false;
        std::wcscat(root_path, root_as_read);
        return true;
    }
    return expand_runtime_spec(root_as_read, rest, path_capacity) && normalise_root(root_as_read);
}

}  // namespace

const wchar_t* cache_root_spec() {
    return chosen_root_spec[0] != L'\0' ? chosen_root_spec : L"{CACHE_DIR}\\torvel";
}

bool open_cache_root() {
    bool chosen =
        read_folder_spec(folder_spec::cache_dir, chosen_root_spec, folder_spec_field_units + 1);
    if (chosen) {
        if (!expand_chosen_root()) return false;
    } else {
        if (!find_local_appdata_folder()) return false;
        if (std::wcslen(root_path) + std::wcslen(cache_root_leaf) >= path_capacity) return false;
        std::wcscat(root_path, cache_root_leaf);
    }
    if (!is_canonical_full_path(root_path)) return false;
    // A chosen root's missing folders are made on the way, as a run folder's are; the
    // default root is made only in the user's folder as it is (a missing one: the default
    // mode).
    if (!CreateDirectoryW(root_path, nullptr /* default security */) &&
        last_error() != ERROR_ALREADY_EXISTS) {
        if (!chosen || last_error() != ERROR_PATH_NOT_FOUND || !make_missing_parents(root_path) ||
            (!CreateDirectoryW(root_path, nullptr /* default security */) &&
             last_error() != ERROR_ALREADY_EXISTS)) {
            return false;
        }
    }
    // A link in the root's place is refused: the cache would live, and its sweep remove
    // folders, wherever it points. The path's attributes show the link (under Wine a
    // handle opened through it reports its target's); the handle's identity is what every
    // later check compares with.
    DWORD attributes = GetFileAttributesW(root_path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    HANDLE root = open_as_itself(root_path, FILE_READ_ATTRIBUTES);
    if (root == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO basic{};
    bool known = GetFileInformationByHandleEx(root, FileBasicInfo, &basic, sizeof basic) &&
                 !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                 identity_of(root, &root_identity);
    CloseHandle(root);
    return known;
}

const wchar_t* cache_root() { return root_path; }

HANDLE open_in_root(const wchar_t* name, DWORD access, file_identity* identity) {
    wchar_t path[path_capacity];
    if (!join(path, root_path, L"\\", name, L"")) return INVALID_HANDLE_VALUE;
    HANDLE folder = open_as_itself(path, access | FILE_READ_ATTRIBUTES);
    if (folder == INVALID_HANDLE_VALUE) return folder;
    if (!identity_of(folder, identity) ||
        !handle_is_at_place(folder, root_path, root_identity, name)) {
        CloseHandle(folder);
        return INVALID_HANDLE_VALUE;
    }
    return folder;
}

bool join_run_folder(wchar_t* out, const wchar_t* folder_name, const wchar_t* marker) {
    wchar_t run_part[64];
    std::swprintf(run_part, 64, L"%ls%lu-%ls", marker,
                  static_cast<unsigned long>(GetCurrentProcessId()), make_random_token());
    if (!join(out, root_path, L"\\", folder_name, run_part)) return false;
    hold_run_token(out);
    return true;
}

bool join_in_cache_root(wchar_t* out, const wchar_t* first, const wchar_t* second,
                        const wchar_t* third) {
    wchar_t joined_tail[path_capacity];
    if (!join(joined_tail, first, second, third, L"")) return false;
    return join(out, root_path, L"\\", joined_tail, L"");
}

bool hold_complete_folder(const wchar_t* folder_name, const wchar_t* main_library_name) {
    if (!join(folder_path, root_path, L"\\", folder_name, L"") ||
        !join(index_path, folder_path, L"\\", index_name(), L"")) {
        return false;
    }
    // The folder first, in its own place under the root (Wine opens through a link to a
    // folder, FILE_FLAG_OPEN_REPARSE_POINT or not), then the index in its own place in it.
    file_identity folder;
    HANDLE folder_handle = open_in_root(folder_name, 0, &folder);
    if (folder_handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(folder_handle);
    HANDLE index = CreateFileW(
        index_path, GENERIC_READ, FILE_SHARE_READ /* no writing, renaming or deleting */,
        nullptr /* not inheritable */, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (index == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO info;
    bool own_place = GetFileInformationByHandleEx(index, FileBasicInfo, &info, sizeof info) &&
                     !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                     handle_is_at_place(index, folder_path, folder, index_name());
    // The main library last: it is loaded from here, so it must be no link either.
    wchar_t* main_library = entry_path;
    if (!own_place || !read_and_check_index(index) ||
        !join(main_library, folder_path, L"\\", main_library_name, L"") ||
        !in_own_place(main_library, folder, main_library_name)) {
        CloseHandle(index);
        return false;
    }
    if (held_index != INVALID_HANDLE_VALUE) CloseHandle(held_index);
    held_index = index;
    return true;
}

bool folder_made_here(const wchar_t* path) {
    wchar_t path_of_index[path_capacity];
    if (!join(path_of_index, path, L"\\", index_name(), L"")) return false;
    HANDLE index =
        CreateFileW(path_of_index, GENERIC_READ, FILE_SHARE_READ, nullptr /* not inheritable */,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (index == INVALID_HANDLE_VALUE) return false;
    // The magic and the maker's entry: at most path_capacity units of name.
    static unsigned char head[sizeof index_magic + entry_header_bytes + 2 * path_capacity];
    DWORD read = 0;
    bool ok = ReadFile(index, head, sizeof head, &read, nullptr) != 0;
    CloseHandle(index);
    if (!ok || read < sizeof index_magic + entry_header_bytes ||
        std::memcmp(head, index_magic, sizeof index_magic) != 0 ||
        read_u16(head + sizeof index_magic) != entry_maker) {
        return false;
    }
    std::size_t units = read_u16(head + sizeof index_magic + 2);
    const unsigned char* name = head + sizeof index_magic + entry_header_bytes;
    if (units >= path_capacity || read - sizeof index_magic - entry_header_bytes < 2 * units)
        return false;
    wchar_t maker[path_capacity];
    for (std::size_t i = 0; i < units; ++i) maker[i] = static_cast<wchar_t>(read_u16(name + 2 * i));
    maker[units] = L'\0';
    return CompareStringOrdinal(maker, -1, own_executable_path(false), -1,
                                TRUE /* ignore case */) == CSTR_EQUAL;
}

bool folder_is_unused(const wchar_t* path) {
    wchar_t path_of_index[path_capacity];
    if (!join(path_of_index, path, L"\\", index_name(), L"")) return false;
    HANDLE index = CreateFileW(path_of_index, GENERIC_READ | DELETE, 0 /* no sharing */,
                               nullptr /* not inheritable */, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (index != INVALID_HANDLE_VALUE) {
        CloseHandle(index);
        return true;
    }
    // A missing index: no run holds it. Any other failure (a sharing violation above all)
    // counts as use.
    DWORD error = last_error();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool place_cache_folder(const wchar_t* folder_name, const wchar_t* main_library_name) {
    if (hold_complete_folder(folder_name, main_library_name)) {
        copy_bounded(target_directory, folder_path, path_capacity);
        return true;
    }
    if (!join(folder_path, root_path, L"\\", folder_name, L"")) return false;
    DWORD attributes = GetFileAttributesW(folder_path);
    // A file of that name is not the cache's: it stays, and this run goes without.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // Damaged or unfinished: set aside and removed, unless a run still uses it. A link
        // in the folder's place stays, and this run goes without: Wine renames a link's
        // target when asked to rename the link, which would bring what it points to here
        // for removal. Only the folder checked in its own place is renamed, through the
        // handle checked, and removed by its identity.
        file_identity aside;
        HANDLE folder = open_in_root(folder_name, DELETE | SYNCHRONIZE, &aside);
        if (folder == INVALID_HANDLE_VALUE) return false;
        bool set_aside = folder_is_unused(folder_path) &&
                         join_run_folder(work_path, folder_name, cache_set_aside_marker) &&
                         rename_by_handle(folder, work_path);
        CloseHandle(folder);
        if (!set_aside) return false;
        // Its result is not examined: what stays is removed by a later start.
        remove_directory_tree(work_path, aside);
    }
    if (!unpack_into_work_folder(folder_name)) return false;
    if (!rename_work_folder_into_place()) {
        // Another start renamed its copy into place first (or the place is taken): the
        // own copy goes, and the other's is used if it is complete.
        remove_directory_tree(work_path, work_identity);
    }
    if (!hold_complete_folder(folder_name, main_library_name)) return false;
    copy_bounded(target_directory, folder_path, path_capacity);
    return true;
}
