#include "cache/cache_root.h"

#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"
#include "base/system_library.h"
#include "fs/run_token.h"
#include "fs/tree_removal.h"
#include "paths/runtime_spec.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"
#include "payload/directories.h"

namespace {

// The cache root: this folder in the local application-data folder.
constexpr const wchar_t* cache_root_leaf = L"\\torvel";

wchar_t root_path[path_capacity];
wchar_t root_as_read[path_capacity];  // the root as the registry or the shell gives it
// The root's identity: every folder under it is checked to be its entry by the one place
// check (handle_is_at_place, fs/tree_removal.h).
file_identity root_identity;

// The registry calls of ntdll, which is in every process; advapi32 is not, and loading it
// (with sechost and ucrtbase) costs a warm start a share of its own work
// (docs/benchmark-history.md, "The cached warm and first starts"). The value's layout is the
// system's KEY_VALUE_PARTIAL_INFORMATION (class 2), which MinGW's headers don't declare.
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

// root_path: path made full by GetFullPathNameW, without final backslashes (make_full_path:
// no part of it ends with a dot or a space, so the folder the system makes is the folder this
// text names, also in the removal's long-path form). Only a path that is full already
// ("X:\..." or "\\server\...") is taken: a relative one would be read against the current
// directory.
bool normalise_root(const wchar_t* path) {
    bool full = (path[0] != L'\0' && path[1] == L':' && path[2] == L'\\') ||
                (path[0] == L'\\' && path[1] == L'\\');
    if (!full) return false;
    copy_bounded(root_path, path, path_capacity);
    if (!make_full_path(root_path, path_capacity)) return false;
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
// Wine costs more than a warm start's own work (BENCHMARKS.md, "Libraries in a start"); the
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

// The chosen root's spec expanded into root_path and made full as the default root is
// (normalise_root); false for a spec the shared rules refuse (the packer refused it already) or
// one that can't be expanded. {CACHE_DIR} at its start is read as the default root reads it, so
// that a warm start loads no shell library for it; the rest is expanded as a folder spec
// (expand_folder_spec: {PROGRAM_BASE} is the executable's file name without ".exe").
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
        static wchar_t expanded_rest[path_capacity];
        if (!expand_folder_spec(expanded_rest, rest, path_capacity)) return false;
        copy_bounded(root_as_read, root_path, path_capacity);
        if (std::wcslen(root_as_read) + std::wcslen(expanded_rest) >= path_capacity) return false;
        std::wcscat(root_as_read, expanded_rest);
    } else if (!expand_folder_spec(root_as_read, rest, path_capacity)) {
        return false;
    }
    return normalise_root(root_as_read);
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
    if (!join_path(path, root_path, L"\\", name)) return INVALID_HANDLE_VALUE;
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
    if (!join_path(out, root_path, L"\\", folder_name, run_part)) return false;
    hold_run_token(out);
    return true;
}

bool join_in_cache_root(wchar_t* out, const wchar_t* first, const wchar_t* second,
                        const wchar_t* third) {
    wchar_t joined_tail[path_capacity];
    if (!join_path(joined_tail, first, second, third)) return false;
    return join_path(out, root_path, L"\\", joined_tail);
}
