/*
 * Finds the executable's path and keeps it in two static buffers, one for each form. The resolved
 * form is made in place: the final path replaces the reported one, then its directory part is
 * shortened. Callers get a pointer into the buffer itself, not a copy.
 */
#include "paths/own_path.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"

namespace {

wchar_t own_path_plain[own_path_capacity];
wchar_t own_path_resolved[own_path_capacity];

}  // namespace

const wchar_t* own_executable_path(bool resolved) {
    wchar_t* cache = resolved ? own_path_resolved : own_path_plain;
    // Static buffers start zeroed, so an empty first character marks one not filled yet.
    if (cache[0] != L'\0') return cache;
    // 0 is a failure; the capacity itself means the name was cut short (and, on older
    // systems, left unterminated): neither names this executable.
    DWORD n = GetModuleFileNameW(nullptr /* the executable */, cache, own_path_capacity);
    if (n == 0 || n >= own_path_capacity) abnormal_end();
    if (resolved && cache[0] != L'\0') {
        resolve_final_path(cache, own_path_capacity);
        shorten_directory_part(cache, own_path_capacity);
    }
    return cache;
}

void resolve_final_path(wchar_t* path, std::size_t capacity) {
    HANDLE file = CreateFileW(path, 0 /* no read, no write */,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD n = GetFinalPathNameByHandleW(file, path, static_cast<DWORD>(capacity),
                                        0 /* FILE_NAME_NORMALIZED | VOLUME_NAME_DOS */);
    CloseHandle(file);
    // When the buffer is too small, the call returns the size needed, which lands here; a failure
    // returns 0 and passes.
    if (n >= capacity) abnormal_end();

    if (starts_with(path, L"\\\\?\\") && path[4] != L'\0' && path[5] == L':') {
        std::wmemmove(path, path + 4, std::wcslen(path + 4) + 1);
    }
    if (starts_with(path, L"\\\\?\\UNC\\")) {
        // "\\?\UNC\srv\a" less six characters is "C\srv\a"; the C is then overwritten to give
        // "\\srv\a".
        std::wmemmove(path, path + 6, std::wcslen(path + 6) + 1);
        path[0] = L'\\';
    }
}

void shorten_directory_part(wchar_t* path, std::size_t capacity) {
    wchar_t* last_component = nullptr;
    wchar_t* last_backslash = std::wcsrchr(path, L'\\');
    if (last_backslash != nullptr) {
        // Copied because the cut below, and the short form written over path later, would destroy
        // it.
        last_component = _wcsdup(last_backslash + 1);
        if (last_component == nullptr) abnormal_end();
        *last_backslash = L'\0';
    }
    DWORD n = GetShortPathNameW(path, nullptr, 0);
    if (n != 0) {
        auto* short_form = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
        if (short_form == nullptr) abnormal_end();
        DWORD m = GetShortPathNameW(path, short_form, n);
        // The first query counts the terminator and a successful second one does not, so m is
        // below n unless the name changed.
        if (m > n) abnormal_end();  // the short form grew between the two queries
        // When the second query fails, path still holds the long directory, and the last component
        // is joined back to that.
        if (m != 0) copy_bounded(path, short_form, capacity);
        std::free(short_form);
    }
    if (last_component != nullptr) {
        append_char_bounded(path, L'\\', capacity);
        append_bounded(path, last_component, capacity);
        std::free(last_component);
    }
}
