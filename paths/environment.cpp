#include "paths/environment.h"

#include <windows.h>
#include <psapi.h>

#include <cstdlib>
#include <cwchar>

#include "base/fatal.h"
#include "base/run_state.h"
#include "base/system_library.h"
#include "paths/own_path.h"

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

namespace {

// "NAME=value" for a runtime library's _wputenv.
wchar_t assignment[env_name_capacity + env_value_capacity];

using wputenv_fn = int(__cdecl*)(const wchar_t* assignment);

// Runtime libraries that a main library may share with this process. A runtime library
// copies the process environment when it starts and answers getenv and _wgetenv from its
// copy: a variable set with SetEnvironmentVariableW after that is invisible to it (a cached
// run sets its variables in the process that then loads the main library). The launcher's
// own, msvcrt, which MinGW-built libraries share, is told of each change through its
// _wputenv; the others that are loaded are told once, by
// share_environment_with_runtime_libraries, where the application runs in this process (one
// that starts later copies the process environment as it is then). Each _wputenv sets the
// process environment as well.
constexpr const wchar_t* other_runtime_libraries[] = {
    L"ucrtbase.dll", L"msvcr120.dll", L"msvcr110.dll", L"msvcr100.dll", L"msvcr90.dll",
};

// The names of the variables this process has set or removed, each once, for the other runtime
// libraries to be told of them. The launcher changes eight; more than changed_names_capacity
// is a broken limit (an abnormal end).
constexpr std::size_t changed_names_capacity = 32;
wchar_t changed_names[changed_names_capacity][env_name_capacity];
std::size_t changed_name_count = 0;

void remember_changed_name(const wchar_t* name) {
    for (std::size_t i = 0; i < changed_name_count; ++i) {
        if (std::wcscmp(changed_names[i], name) == 0) return;
    }
    if (changed_name_count == changed_names_capacity) abnormal_end();
    copy_bounded(changed_names[changed_name_count++], name, env_name_capacity);
}

// "NAME=value" into assignment (value null: "NAME=", which removes it); false when it does not
// fit.
bool make_assignment(const wchar_t* name, const wchar_t* value) {
    std::size_t name_units = std::wcslen(name);
    std::size_t value_units = value == nullptr ? 0 : std::wcslen(value);
    if (name_units + 1 + value_units + 1 > sizeof assignment / sizeof assignment[0]) return false;
    std::wmemcpy(assignment, name, name_units);
    assignment[name_units] = L'=';
    if (value != nullptr) std::wmemcpy(assignment + name_units + 1, value, value_units);
    assignment[name_units + 1 + value_units] = L'\0';
    return true;
}

// The launcher's own runtime library, told of one change; true when it took it.
bool put_in_own_runtime_library(const wchar_t* name, const wchar_t* value) {
    remember_changed_name(name);
    return make_assignment(name, value) && _wputenv(assignment) == 0;
}

// The modules loaded now, as the system lists them. K32EnumProcessModules reads the loader's
// list through the process's memory, which a list changed meanwhile can't make fault; a walk of
// the list by this program would need the lock that guards it, which on Windows 8 and later is
// not the loader's lock and is not exported. A module listed is used only through a reference
// taken by name (GetModuleHandleExW), which keeps it loaded for as long as it is used. More
// modules than fit are left unlisted.
constexpr std::size_t listed_modules_capacity = 1024;
HMODULE listed_modules[listed_modules_capacity];
wchar_t listed_module_path[MAX_PATH + 1];

// True when module's file name (its path's last part, without regard to case) is name; false
// too when it is not loaded any more (GetModuleFileNameW fails for it).
bool module_is_named(HMODULE module, const wchar_t* name) {
    DWORD units = GetModuleFileNameW(module, listed_module_path, MAX_PATH + 1);
    if (units == 0 || units > MAX_PATH) return false;
    DWORD start = units;
    while (start > 0 && listed_module_path[start - 1] != L'\\' &&
           listed_module_path[start - 1] != L'/') {
        --start;
    }
    return CompareStringOrdinal(listed_module_path + start, static_cast<int>(units - start), name,
                                -1, TRUE /* ignore case */) == CSTR_EQUAL;
}

}  // namespace

bool env_set(const char* name, const wchar_t* value) {
    const wchar_t* wide_name = widen_name(name);
    bool set = SetEnvironmentVariableW(wide_name, value) != 0;
    return put_in_own_runtime_library(wide_name, value) && set;
}

void env_unset(const char* name) {
    const wchar_t* wide_name = widen_name(name);
    // Their results are not examined: removing an absent variable fails, and one that
    // stays only matters where a later check reads it, which reads the process's.
    SetEnvironmentVariableW(wide_name, nullptr);
    put_in_own_runtime_library(wide_name, nullptr);
}

bool share_environment_with_runtime_libraries() {
    DWORD needed = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), listed_modules, sizeof listed_modules,
                               &needed)) {
        return false;
    }
    std::size_t count = needed / sizeof(HMODULE);
    if (count > listed_modules_capacity) count = listed_modules_capacity;
    bool shared = true;
    for (const wchar_t* library : other_runtime_libraries) {
        bool listed = false;
        for (std::size_t i = 0; i < count && !listed; ++i) {
            listed = module_is_named(listed_modules[i], library);
        }
        // Asked for by name only when listed: under Wine, GetModuleHandleExW of a library that
        // is not loaded searches the library path on disk (BENCHMARKS.md, "Libraries in a
        // start"). Flags 0: the call takes a reference, so the library stays while it is told.
        HMODULE loaded = nullptr;
        if (!listed || !GetModuleHandleExW(0, library, &loaded)) continue;
        auto other_wputenv = look_up<wputenv_fn>(loaded, "_wputenv");
        for (std::size_t i = 0; other_wputenv != nullptr && i < changed_name_count; ++i) {
            wchar_t* value = env_get_wide(changed_names[i]);  // null: removed (or no memory)
            if (!make_assignment(changed_names[i], value) || other_wputenv(assignment) != 0)
                shared = false;
            std::free(value);
        }
        FreeLibrary(loaded);  // its result is not examined: it gives back the reference above
    }
    return shared;
}

namespace {

wchar_t launcher_directory[own_path_capacity];  // main thread only

}  // namespace

void publish_application_variables() {
    copy_bounded(launcher_directory, own_executable_path(false), own_path_capacity);
    wchar_t* last_backslash = std::wcsrchr(launcher_directory, L'\\');
    if (last_backslash != nullptr) *last_backslash = L'\0';
    env_set("TORVEL_ONEFILE_DIRECTORY", launcher_directory);
    env_set("TORVEL_ORIGINAL_ARGV0", program_arguments[0]);
}
