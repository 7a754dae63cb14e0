/*
 * Judges a path by its text alone, without asking the file system: the prefix picks the form, then
 * one scan checks the components after it. The long-form builder does not repeat that check, so it
 * relies on its caller passing a canonical path.
 */
#include "fs/canonical_path.h"

#include <cwchar>

#include "base/bounded.h"

namespace {

bool is_drive(const wchar_t* text) {
    // Each && stops at a mismatch, so a shorter string is never read past its terminator.
    wchar_t letter = text[0];
    return ((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z')) &&
           text[1] == L':' && text[2] == L'\\';
}

// Backslash-separated components, at least minimum of them, each non-empty, neither
// "." nor "..", without '/', ':' (a stream name) or the wildcards '?' and '*'.
bool has_plain_components(const wchar_t* text, int minimum) {
    int count = 0;
    const wchar_t* component = text;
    for (const wchar_t* c = text;; ++c) {
        if (*c == L'\\' || *c == L'\0') {
            std::size_t length = static_cast<std::size_t>(c - component);
            // Also rejects a trailing backslash, and a bare "X:\", whose remainder is empty.
            if (length == 0) return false;
            if (is_dot_name(component, length)) return false;
            ++count;
            if (*c == L'\0') return count >= minimum;
            component = c + 1;
        } else if (*c == L'/' || *c == L':' || *c == L'?' || *c == L'*') {
            return false;
        }
    }
}

}  // namespace

bool is_canonical_full_path(const wchar_t* path) {
    // Tested before the shorter "\\?\", which also matches and would reject "UNC\" as no drive.
    // The 3 is server, share and one component below.
    if (starts_with(path, L"\\\\?\\UNC\\")) return has_plain_components(path + 8, 3);
    if (starts_with(path, L"\\\\?\\"))
        return is_drive(path + 4) && has_plain_components(path + 7, 1);
    if (starts_with(path, L"\\\\")) return has_plain_components(path + 2, 3);
    return is_drive(path) && has_plain_components(path + 3, 1);
}

bool set_long_path(const wchar_t* directory, wchar_t* out, std::size_t capacity) {
    const wchar_t* prefix = L"";
    const wchar_t* rest = directory;
    if (!starts_with(directory, L"\\\\?\\")) {
        if (starts_with(directory, L"\\\\")) {
            prefix = L"\\\\?\\UNC\\";
            rest = directory + 2;
        } else {
            prefix = L"\\\\?\\";
        }
    }
    std::size_t prefix_length = std::wcslen(prefix);
    std::size_t rest_length = std::wcslen(rest);
    // "\\srv\share\dir" needs 8 + 13 + 1 = 22 units; on failure out is untouched.
    if (prefix_length + rest_length + 1 > capacity) return false;
    std::wmemcpy(out, prefix, prefix_length);
    std::wmemcpy(out + prefix_length, rest, rest_length + 1);
    return true;
}
