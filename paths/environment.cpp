#include "paths/environment.h"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>

#include "base/fatal.h"
#include "base/run_state.h"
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
// run sets its variables in the process that then loads the main library). The
// launcher's own, msvcrt, which MinGW-built libraries share, is told through its _wputenv;
// the others only when one is already loaded (one that starts later copies the process
// environment as it is then). Each _wputenv sets the process environment as well.
constexpr const wchar_t* other_runtime_libraries[] = {
    L"ucrtbase.dll", L"msvcr120.dll", L"msvcr110.dll", L"msvcr100.dll", L"msvcr90.dll",
};

// The loader's lock, exported by ntdll; MinGW's winternl.h declares neither call.
extern "C" {
NTSTATUS NTAPI LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
NTSTATUS NTAPI LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);
}

// The process's environment block, asked once (any thread; a second asker writes the same
// address). NtCurrentTeb() would read it without a call, but GCC 12 reports its segment read
// as an access outside an array. The query can't fail for the process's own handle; an
// abnormal end covers what can't happen.
PEB* process_block() {
    static std::atomic<PEB*> block{nullptr};
    PEB* known = block.load();
    if (known != nullptr) return known;
    PROCESS_BASIC_INFORMATION basic;
    ULONG length = 0;
    if (!NT_SUCCESS(NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic,
                                              sizeof basic, &length)) ||
        basic.PebBaseAddress == nullptr) {
        abnormal_end();
    }
    block.store(basic.PebBaseAddress);
    return basic.PebBaseAddress;
}

// The loaded module whose file name (its path's last part, without regard to case) is
// name, or nullptr: read from the loader's own list of modules, under its lock, as
// GetModuleHandleW reads it for a loaded library. GetModuleHandleW is not used: under Wine,
// for a name that is not loaded it first searches the library path on disk, at every
// variable the launcher sets or removes; a cached warm start took 0.86x as long without it
// (BENCHMARKS.md, "Libraries in a start").
HMODULE loaded_module_named(const wchar_t* name) {
    PEB* block = process_block();  // its first call asks the system: not under the lock
    ULONG_PTR cookie = 0;
    // Flags 0: wait for the lock. It fails only for bad arguments; the list is then read
    // as GetModuleHandleW would read it, without the lock.
    bool locked = NT_SUCCESS(LdrLockLoaderLock(0, nullptr, &cookie));
    HMODULE found = nullptr;
    LIST_ENTRY* list = &block->Ldr->InMemoryOrderModuleList;
    for (LIST_ENTRY* link = list->Flink; link != list && found == nullptr; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        const UNICODE_STRING& path = entry->FullDllName;
        int units = path.Length / sizeof(wchar_t);
        int start = units;
        while (start > 0 && path.Buffer[start - 1] != L'\\' && path.Buffer[start - 1] != L'/')
            --start;
        if (CompareStringOrdinal(path.Buffer + start, units - start, name, -1,
                                 TRUE /* ignore case */) == CSTR_EQUAL) {
            found = static_cast<HMODULE>(entry->DllBase);
        }
    }
    if (locked) LdrUnlockLoaderLock(0, cookie);
    return found;
}

// True when every runtime library took it.
bool put_in_runtime_libraries(const wchar_t* name, const wchar_t* value) {
    std::size_t name_units = std::wcslen(name);
    std::size_t value_units = value == nullptr ? 0 : std::wcslen(value);
    if (name_units + 1 + value_units + 1 > sizeof assignment / sizeof assignment[0]) return false;
    std::wmemcpy(assignment, name, name_units);
    assignment[name_units] = L'=';
    if (value != nullptr) std::wmemcpy(assignment + name_units + 1, value, value_units);
    assignment[name_units + 1 + value_units] = L'\0';  // "NAME=" removes it
    bool put = _wputenv(assignment) == 0;
    for (const wchar_t* library : other_runtime_libraries) {
        HMODULE loaded = loaded_module_named(library);
        if (loaded == nullptr) continue;
        auto other_wputenv = reinterpret_cast<wputenv_fn>(
            reinterpret_cast<void*>(GetProcAddress(loaded, "_wputenv")));
        if (other_wputenv != nullptr && other_wputenv(assignment) != 0) put = false;
    }
    return put;
}

}  // namespace

bool env_set(const char* name, const wchar_t* value) {
    const wchar_t* wide_name = widen_name(name);
    bool set = SetEnvironmentVariableW(wide_name, value) != 0;
    return put_in_runtime_libraries(wide_name, value) && set;
}

void env_unset(const char* name) {
    const wchar_t* wide_name = widen_name(name);
    // Their results are not examined: removing an absent variable fails, and one that
    // stays only matters where a later check reads it, which reads the process's.
    SetEnvironmentVariableW(wide_name, nullptr);
    put_in_runtime_libraries(wide_name, nullptr);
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
