/*
 * Fills fixed wide-character buffers and tests text. The two appends reduce to one checked copy:
 * the single-character form builds a short string, the string form passes on the space left, and
 * the copy decides whether the text fits. Joining a path instead reports a lack of room to its
 * caller.
 */
#include "base/bounded.h"

#include <cwchar>

#include "base/abnormal_end.h"

void copy_bounded(wchar_t* destination, const wchar_t* source, std::size_t capacity) {
    std::size_t length = std::wcslen(source);
    // The terminator counts: with capacity 4, three characters fit and four end the process before
    // anything is written.
    if (length + 1 > capacity) abnormal_end();
    std::wmemcpy(destination, source, length + 1);
}

void append_bounded(wchar_t* destination, const wchar_t* source, std::size_t capacity) {
    std::size_t used = std::wcslen(destination);
    // Both values are unsigned, so without this test capacity - used could wrap to a huge size.
    if (used >= capacity) abnormal_end();
    copy_bounded(destination + used, source, capacity - used);
}

void append_char_bounded(wchar_t* destination, wchar_t character, std::size_t capacity) {
    const wchar_t one[2] = {character, L'\0'};
    append_bounded(destination, one, capacity);
}

bool join_path(wchar_t* out, const wchar_t* first, const wchar_t* second, const wchar_t* third,
               const wchar_t* fourth) {
    const wchar_t* parts[] = {first, second, third, fourth};
    std::size_t at = 0;
    for (const wchar_t* part : parts) {
        std::size_t length = std::wcslen(part);
        // Keeps at below path_capacity after each part, which leaves a unit for the terminator
        // written after the loop.
        if (at + length + 1 > path_capacity) return false;
        std::wmemcpy(out + at, part, length);
        at += length;
    }
    out[at] = L'\0';
    return true;
}

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

bool is_dot_name(const wchar_t* name, std::size_t length) {
    return name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.'));
}
