#include "paths/environment.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "base/fatal.h"

namespace {

wchar_t value_buffer[env_value_capacity];

// The widened name; names are literals of at most 24 characters.
const wchar_t* widen_name(const char* name) {
    static wchar_t wide_name[env_name_capacity];
    widen_ascii(name, wide_name, env_name_capacity);
    return wide_name;
}

}  // namespace

void widen_ascii(const char* text, wchar_t* out, std::size_t capacity) {
    std::size_t length = 0;
    out[0] = L'\0';
    for (const char* c = text; *c != '\0'; ++c) {
        const char one[2] = {*c, '\0'};
        wchar_t wide[2];
        if (std::mbstowcs(wide, one, 2) != 1) abnormal_end();
        if (length + 2 > capacity) abnormal_end();
        out[length++] = wide[0];
        out[length] = L'\0';
    }
}

wchar_t* env_get_wide(const wchar_t* name) {
    value_buffer[0] = L'\0';
    DWORD n = GetEnvironmentVariableW(name, value_buffer, env_value_capacity);
    // 0: absent or empty; above the capacity: the size the value would need. The
    // system keeps no value longer than 32767 units, so that second case only guards
    // the buffer and no test can reach it.
    if (n == 0 || n > env_value_capacity) return nullptr;
    return _wcsdup(value_buffer);
}

wchar_t* env_get(const char* name) { return env_get_wide(widen_name(name)); }

void env_set(const char* name, const wchar_t* value) {
    SetEnvironmentVariableW(widen_name(name), value);
}

void env_unset(const char* name) { SetEnvironmentVariableW(widen_name(name), nullptr); }
