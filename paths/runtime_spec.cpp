#include "paths/runtime_spec.h"

#include <windows.h>
#include <shlobj.h>

#include <cpuid.h>
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "base/bounded.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "base/system_library.h"
#include "paths/environment.h"
#include "paths/own_path.h"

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

// The token values that parent and child must share: the variable's value when the
// variable is set (the parent's, seen by the child), otherwise a value computed now
// into computed (capacity 32) and published in the variable for the child.
void append_shared_value(wchar_t* output, std::size_t capacity, const char* variable,
                         void (*compute)(wchar_t* computed)) {
    wchar_t computed[32];
    wchar_t* value = env_get(variable);
    if (value == nullptr) {
        compute(computed);
        env_set(variable, computed);
        append_bounded(output, computed, capacity);
        return;
    }
    append_bounded(output, value, capacity);
    std::free(value);
}

void compute_random(wchar_t* computed) { copy_bounded(computed, make_random_token(), 32); }

void compute_time_us(wchar_t* computed) { time_us_from_file_time(system_time_100ns(), computed); }

void compute_time(wchar_t* computed) {
    std::swprintf(computed, 32, L"%lld", static_cast<long long>(system_time_100ns()));
}

// {PROGRAM}, the argument 0 as the runtime library split it (missing: abnormal end).
bool append_program(wchar_t* output, std::size_t capacity) {
    if (program_argument_count < 1 || program_arguments == nullptr ||
        program_arguments[0] == nullptr) {
        abnormal_end();
    }
    append_bounded(output, program_arguments[0], capacity);
    return true;
}

// Set while a folder spec is expanded (expand_folder_spec): the program tokens then name the
// executable itself, not argument 0 as typed. Main thread only.
bool folder_meaning = false;

// {PROGRAM_BASE}: {PROGRAM} without a final ".exe" in any case; in a folder spec, the
// executable's file name (its module file name's last part) without it.
bool append_program_base(wchar_t* output, std::size_t capacity) {
    std::size_t used = std::wcslen(output);
    if (folder_meaning) {
        const wchar_t* path = own_executable_path(false);
        const wchar_t* last_backslash = std::wcsrchr(path, L'\\');
        append_bounded(output, last_backslash != nullptr ? last_backslash + 1 : path, capacity);
    } else if (!expand_runtime_spec(output + used, L"{PROGRAM}", capacity - used)) {
        return false;
    }
    wchar_t* appended = output + used;
    std::size_t length = std::wcslen(appended);
    if (length >= 4 && _wcsicmp(appended + length - 4, L".exe") == 0) {
        appended[length - 4] = L'\0';
    }
    return true;
}

// {PROGRAM_DIR}: {PROGRAM} up to its last backslash; in a folder spec, the executable's module
// file name up to its last backslash (argument 0 as typed may be a bare name, "app").
bool append_program_dir(wchar_t* output, std::size_t capacity) {
    std::size_t used = std::wcslen(output);
    if (folder_meaning) {
        append_bounded(output, own_executable_path(false), capacity);
    } else if (!expand_runtime_spec(output + used, L"{PROGRAM}", capacity - used)) {
        return false;
    }
    wchar_t* last_backslash = std::wcsrchr(output + used, L'\\');
    if (last_backslash != nullptr) *last_backslash = L'\0';
    return true;
}

// {PID}: the parent's id from TORVEL_ONEFILE_PARENT (digits only, else an abnormal
// end), or this process's own id. Never published here: the parent role publishes
// its id before the expansion.
bool append_pid(wchar_t* output, std::size_t capacity) {
    wchar_t* parent = env_get("TORVEL_ONEFILE_PARENT");
    if (parent != nullptr) {
        for (const wchar_t* c = parent; *c != L'\0'; ++c) {
            if (!std::iswdigit(*c)) abnormal_end();
        }
        append_bounded(output, parent, capacity);
        std::free(parent);
        return true;
    }
    // In decimal, as every process id the launcher writes (the progress and stop events' names).
    wchar_t wide[16];
    std::swprintf(wide, 16, L"%lu", static_cast<unsigned long>(GetCurrentProcessId()));
    append_bounded(output, wide, capacity);
    return true;
}

// {TEMP}, {HOME}, {CACHE_DIR}: a system folder without its final backslashes.
bool append_temp(wchar_t* output, std::size_t capacity) {
    if (!append_temp_folder(output, capacity)) return false;
    trim_trailing_backslashes(output);
    return true;
}

bool append_home(wchar_t* output, std::size_t capacity) {
    if (!append_shell_folder(output, CSIDL_PROFILE, capacity)) return false;
    trim_trailing_backslashes(output);
    return true;
}

bool append_cache_dir(wchar_t* output, std::size_t capacity) {
    if (!append_shell_folder(output, CSIDL_LOCAL_APPDATA, capacity)) return false;
    trim_trailing_backslashes(output);
    return true;
}

bool append_random(wchar_t* output, std::size_t capacity) {
    append_shared_value(output, capacity, "TORVEL_ONEFILE_RANDOM", compute_random);
    return true;
}

bool append_time_us(wchar_t* output, std::size_t capacity) {
    append_shared_value(output, capacity, "TORVEL_ONEFILE_TIME_US", compute_time_us);
    return true;
}

bool append_time(wchar_t* output, std::size_t capacity) {
    append_shared_value(output, capacity, "TORVEL_ONEFILE_START", compute_time);
    return true;
}

struct token_rule {
    const wchar_t* name;  // matched without regard to case
    bool (*append)(wchar_t* output, std::size_t capacity);
};

constexpr token_rule token_rules[] = {
    {L"TEMP", append_temp},
    {L"PROGRAM", append_program},
    {L"PROGRAM_BASE", append_program_base},
    {L"PROGRAM_DIR", append_program_dir},
    {L"PID", append_pid},
    {L"HOME", append_home},
    {L"CACHE_DIR", append_cache_dir},
    {L"RANDOM", append_random},
    {L"TIME_US", append_time_us},
    {L"TIME", append_time},
};

// Appends the token's value; false for an unknown token or a value the system
// can't give.
bool expand_token(wchar_t* output, const wchar_t* name, std::size_t capacity) {
    for (const token_rule& rule : token_rules) {
        if (_wcsicmp(name, rule.name) == 0) return rule.append(output, capacity);
    }
    return false;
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

bool expand_folder_spec(wchar_t* output, const wchar_t* spec, std::size_t capacity) {
    folder_meaning = true;
    bool expanded = expand_runtime_spec(output, spec, capacity);
    folder_meaning = false;
    return expanded;
}

bool make_full_path(wchar_t* path, std::size_t capacity) {
    static wchar_t full[path_capacity];
    DWORD n = GetFullPathNameW(path, path_capacity, full, nullptr /* no file part */);
    if (n == 0 || n >= path_capacity || n >= capacity) return false;
    // A drive's root keeps its backslash ("C:\\"); other final backslashes go.
    while (n > 3 && full[n - 1] == L'\\') full[--n] = L'\0';
    // GetFullPathNameW drops one dot at the end of an inner part ("a..\\b" gives "a.\\b") and
    // keeps its spaces; the system drops them again when it makes the folder. Only a path that
    // it would leave as it is names the folder that is made.
    for (DWORD i = 1; i <= n; ++i) {
        if ((i == n || full[i] == L'\\') && (full[i - 1] == L'.' || full[i - 1] == L' ')) {
            return false;
        }
    }
    std::wmemcpy(path, full, n + 1);
    return true;
}

bool find_file_in_the_way(const wchar_t* folder, wchar_t* part, std::size_t capacity) {
    copy_bounded(part, folder, capacity);
    for (;;) {
        DWORD attributes = GetFileAttributesW(part);
        if (attributes != INVALID_FILE_ATTRIBUTES) return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
        // Missing (or not to be read): the part above it is looked at, up to the root.
        wchar_t* last_backslash = std::wcsrchr(part, L'\\');
        if (last_backslash == nullptr || last_backslash == part || last_backslash[-1] == L'\\' ||
            last_backslash[-1] == L':') {
            return false;
        }
        *last_backslash = L'\0';
    }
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

void time_us_from_file_time(std::int64_t file_time, wchar_t* out) {
    std::swprintf(out, 7, L"%06ld", static_cast<long>((file_time / 10) % 1000000));
}

namespace {

// RtlGenRandom, exported by advapi32 as SystemFunction036: the system's cryptographic
// generator, where the processor has none (draw_from_processor). advapi32 is loaded here,
// not imported: a cached run's warm start, which draws nothing, never loads it.
// ProcessPrng (bcryptprimitives) is missing from Wine 8, and loading bcrypt.dll for
// BCryptGenRandom costs a library load more.
using rtl_gen_random_fn = BOOLEAN(WINAPI*)(PVOID buffer, ULONG length);

void draw_random_bytes(unsigned char* bytes, ULONG count) {
    if (draw_from_processor(bytes, count)) return;
    if (!draw_from_system(bytes, count)) fatal_random_failed();
}

}  // namespace

bool processor_has_generator() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_RDRND) != 0;
}

__attribute__((target("rdrnd"))) bool draw_from_processor(unsigned char* bytes,
                                                          unsigned long count) {
    if (!processor_has_generator()) return false;
    for (unsigned long at = 0; at < count;) {
        unsigned long long value = 0;
        // The generator may have no value ready for a moment: ten tries, as the
        // processor makers advise, before it counts as failed.
        int tries = 0;
        while (!_rdrand64_step(&value)) {
            if (++tries == 10) return false;
        }
        // A generator gone wrong has been seen to report success with every bit the same
        // (some processors after a resume from sleep): not taken.
        if (value == 0 || value == ~0ull) return false;
        for (int i = 0; i < 8 && at < count; ++i)
            bytes[at++] = static_cast<unsigned char>(value >> (8 * i));
    }
    return true;
}

bool draw_from_system(unsigned char* bytes, unsigned long count) {
    static rtl_gen_random_fn gen_random = nullptr;
    if (gen_random == nullptr) {
        // From System32 only (load_system_library): a plain LoadLibraryW looks in the
        // executable's folder first, where anyone who can write there could put one.
        HMODULE advapi = load_system_library(L"advapi32.dll");
        if (advapi == nullptr) return false;
        gen_random = look_up<rtl_gen_random_fn>(advapi, "SystemFunction036");
        if (gen_random == nullptr) return false;
    }
    return gen_random(bytes, count) != FALSE;
}

const wchar_t* make_random_token() {
    static wchar_t token[random_token_length + 1];
    unsigned char bytes[8];
    draw_random_bytes(bytes, sizeof bytes);
    encode_random_token(bytes, token);
    return token;
}

std::size_t read_process_id(const wchar_t* text, std::uint32_t* id) {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; text[digits] >= L'0' && text[digits] <= L'9'; ++digits) {
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - L'0');
        if (value > 0xFFFFFFFFull) return 0;
    }
    if (digits == 0 || (text[0] == L'0' && digits > 1)) return 0;
    *id = static_cast<std::uint32_t>(value);
    return digits;
}

bool starts_with_random_token(const wchar_t* text) {
    for (std::size_t i = 0; i < random_token_length; ++i) {
        wchar_t c = text[i];
        if (c == L'\0' || c >= 0x80 ||
            std::strchr(random_token_alphabet, static_cast<char>(c)) == nullptr) {
            return false;
        }
    }
    return true;
}
