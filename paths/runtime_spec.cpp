#include "paths/runtime_spec.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "base/bounded.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "paths/environment.h"

namespace {

// Removes every backslash at the end of output.
void trim_trailing_backslashes(wchar_t* output) {
    std::size_t length = std::wcslen(output);
    while (length > 0 && output[length - 1] == L'\\') output[--length] = L'\0';
}

bool append_temp_folder(wchar_t* output, std::size_t capacity) {
    std::size_t used = std::wcslen(output);
    DWORD room = static_cast<DWORD>(capacity - used);
    DWORD n = GetTempPathW(room, output + used);
    // 0: the query failed; room or more: the path doesn't fit and wasn't written.
    if (n == 0 || n >= room) {
        output[used] = L'\0';
        return false;
    }
    return true;
}

std::int64_t system_time_100ns() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                     now.dwLowDateTime);
}

bool expand_token(wchar_t* output, const wchar_t* name, std::size_t capacity) {
    if (_wcsicmp(name, L"TEMP") == 0) {
        if (!append_temp_folder(output, capacity)) return false;
        trim_trailing_backslashes(output);
    } else if (_wcsicmp(name, L"PROGRAM") == 0) {
        if (program_argument_count < 1 || program_arguments == nullptr ||
            program_arguments[0] == nullptr) {
            abnormal_end();
        }
        append_bounded(output, program_arguments[0], capacity);
    } else if (_wcsicmp(name, L"PROGRAM_BASE") == 0) {
        std::size_t used = std::wcslen(output);
        if (!expand_runtime_spec(output + used, L"{PROGRAM}", capacity - used)) return false;
        wchar_t* appended = output + used;
        std::size_t length = std::wcslen(appended);
        if (length >= 4 && _wcsicmp(appended + length - 4, L".exe") == 0) {
            appended[length - 4] = L'\0';
        }
    } else if (_wcsicmp(name, L"PROGRAM_DIR") == 0) {
        std::size_t used = std::wcslen(output);
        if (!expand_runtime_spec(output + used, L"{PROGRAM}", capacity - used)) return false;
        wchar_t* last_backslash = std::wcsrchr(output + used, L'\\');
        if (last_backslash != nullptr) *last_backslash = L'\0';
    } else if (_wcsicmp(name, L"PID") == 0) {
        const wchar_t* parent = env_get("TORVEL_ONEFILE_PARENT");
        if (parent != nullptr) {
            for (const wchar_t* c = parent; *c != L'\0'; ++c) {
                if (!std::iswdigit(*c)) abnormal_end();
            }
            append_bounded(output, parent, capacity);
        } else {
            char narrow[128];
            wchar_t wide[128];
            std::snprintf(narrow, sizeof narrow, "%ld", static_cast<long>(GetCurrentProcessId()));
            widen_ascii(narrow, wide, 128);
            append_bounded(output, wide, capacity);
        }
    } else if (_wcsicmp(name, L"HOME") == 0) {
        if (!append_shell_folder(output, CSIDL_PROFILE, capacity)) return false;
        trim_trailing_backslashes(output);
    } else if (_wcsicmp(name, L"CACHE_DIR") == 0) {
        if (!append_shell_folder(output, CSIDL_LOCAL_APPDATA, capacity)) return false;
        trim_trailing_backslashes(output);
    } else if (_wcsicmp(name, L"RANDOM") == 0) {
        const wchar_t* value = env_get("TORVEL_ONEFILE_RANDOM");
        if (value == nullptr) {
            value = make_random_token();
            env_set("TORVEL_ONEFILE_RANDOM", value);
        }
        append_bounded(output, value, capacity);
    } else if (_wcsicmp(name, L"TIME_US") == 0) {
        wchar_t text[32];
        const wchar_t* value = env_get("TORVEL_ONEFILE_TIME_US");
        if (value == nullptr) {
            std::swprintf(text, 32, L"%06ld",
                          static_cast<long>((system_time_100ns() / 10) % 1000000));
            env_set("TORVEL_ONEFILE_TIME_US", text);
            value = text;
        }
        append_bounded(output, value, capacity);
    } else if (_wcsicmp(name, L"TIME") == 0) {
        wchar_t text[32];
        const wchar_t* value = env_get("TORVEL_ONEFILE_START");
        if (value == nullptr) {
            std::swprintf(text, 32, L"%lld", static_cast<long long>(system_time_100ns()));
            env_set("TORVEL_ONEFILE_START", text);
            value = text;
        }
        append_bounded(output, value, capacity);
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool expand_runtime_spec(wchar_t* output, const wchar_t* spec, std::size_t capacity) {
    wchar_t token[spec_token_capacity];
    std::size_t token_length = 0;
    bool in_token = false;
    std::size_t length = 0;
    output[0] = L'\0';
    for (const wchar_t* c = spec; *c != L'\0'; ++c) {
        if (*c == L'{') {
            in_token = true;  // a brace inside a token starts it anew
            token_length = 0;
        } else if (*c == L'}' && in_token) {
            token[token_length] = L'\0';
            in_token = false;
            if (!expand_token(output, token, capacity)) return false;
            length = std::wcslen(output);
        } else if (in_token) {
            if (token_length + 1 >= spec_token_capacity) abnormal_end();
            token[token_length++] = *c;
        } else {
            if (length + 2 > capacity) return false;
            output[length++] = *c;
            output[length] = L'\0';
        }
    }
    return true;  // a token still open at the end is dropped
}

bool append_shell_folder(wchar_t* buffer, int csidl, std::size_t capacity) {
    wchar_t folder[MAX_PATH];
    if (SHGetFolderPathW(nullptr /* owner */, csidl, nullptr /* token */, SHGFP_TYPE_CURRENT,
                         folder) != S_OK) {
        return false;
    }
    append_bounded(buffer, folder, capacity);
    return true;
}

void random_token_from_seed(std::uint32_t seed, wchar_t* out) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::uint32_t s = seed == 0 ? 1 : seed;
    unsigned char bytes[8];
    for (unsigned char& b : bytes) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<unsigned char>(s & 0xFF);
    }
    // Base64url without padding: 64 bits give ten full groups and one of four bits.
    std::size_t n = 0;
    for (std::size_t i = 0; i < 8; i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (i + 1 < 8) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < 8) group |= bytes[i + 2];
        std::size_t characters = i + 2 < 8 ? 4 : (i + 1 < 8 ? 3 : 2);
        for (std::size_t k = 0; k < characters; ++k) {
            out[n++] = static_cast<wchar_t>(alphabet[(group >> (18 - 6 * k)) & 0x3F]);
        }
    }
    out[n] = L'\0';
}

const wchar_t* make_random_token() {
    static wchar_t token[random_token_length + 1];
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    std::uint64_t c = static_cast<std::uint64_t>(counter.QuadPart);
    auto a = reinterpret_cast<std::uint64_t>(&counter);
    std::uint32_t seed = static_cast<std::uint32_t>(GetCurrentProcessId()) ^
                         static_cast<std::uint32_t>(c) ^ static_cast<std::uint32_t>(c >> 32) ^
                         static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(a >> 32);
    random_token_from_seed(seed, token);
    return token;
}
