#include "base/bounded.h"

#include <cwchar>

#include "base/fatal.h"

void copy_bounded(wchar_t* destination, const wchar_t* source, std::size_t capacity) {
    std::size_t length = std::wcslen(source);
    if (length + 1 > capacity) abnormal_end();
    std::wmemcpy(destination, source, length + 1);
}

void append_bounded(wchar_t* destination, const wchar_t* source, std::size_t capacity) {
    std::size_t used = std::wcslen(destination);
    if (used >= capacity) abnormal_end();
    copy_bounded(destination + used, source, capacity - used);
}

void append_char_bounded(wchar_t* destination, wchar_t character, std::size_t capacity) {
    const wchar_t one[2] = {character, L'\0'};
    append_bounded(destination, one, capacity);
}
