#include "fs/run_token.h"

#include <windows.h>

#include <cwchar>

#include "base/fatal.h"

bool form_run_token_name(const wchar_t* folder_name, wchar_t* out) {
    const std::size_t prefix_length = std::wcslen(run_token_prefix);
    const std::size_t name_length = std::wcslen(folder_name);
    if (name_length == 0 || prefix_length + name_length + 1 > run_token_name_capacity ||
        std::wcschr(folder_name, L'\\') != nullptr) {
        return false;
    }
    std::wmemcpy(out, run_token_prefix, prefix_length);
    std::wmemcpy(out + prefix_length, folder_name, name_length + 1);
    return true;
}

void hold_run_token(const wchar_t* folder) {
    const wchar_t* last_backslash = std::wcsrchr(folder, L'\\');
    wchar_t name[run_token_name_capacity];
    if (!form_run_token_name(last_backslash == nullptr ? folder : last_backslash + 1, name)) return;
    // Never closed: the token lives as long as the process. An existing object of that name
    // (ERROR_ALREADY_EXISTS) is held all the same. Inheritable: the child is started with
    // handles inherited, and so is every process it starts that way, each holding the token
    // for as long as it runs (processes the run leaves running keep its folder alive).
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr /* default security */,
                                  TRUE /* inheritable */};
    CreateMutexW(&inherited, FALSE /* not owned */, name);
}

bool run_token_alive(const wchar_t* folder_name) {
    wchar_t name[run_token_name_capacity];
    if (!form_run_token_name(folder_name, name)) return true;
    HANDLE token = OpenMutexW(SYNCHRONIZE, FALSE /* not inheritable */, name);
    if (token != nullptr) {
        CloseHandle(token);
        return true;
    }
    return last_error() != ERROR_FILE_NOT_FOUND;
}
