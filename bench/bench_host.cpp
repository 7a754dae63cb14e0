// bench_host.exe: the least a program needs to run a main library: it loads the DLL named
// by its first argument with the launcher's search flags and calls run_code with the rest
// of its arguments (argument 0 the DLL's path), then returns run_code's result. Linked
// like the launcher; the yardstick of a cached executable's warm start.
//   bench_host.exe MAIN.dll [ARGUMENT]...
#include <windows.h>

namespace {

using run_code_fn = int (*)(int, wchar_t**, const wchar_t*);

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc < 2) return 100;
    SetDllDirectoryW(L"");
    HMODULE library =
        LoadLibraryExW(__wargv[1], nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                           LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return 101;
    FARPROC entry = GetProcAddress(library, "run_code");
    if (entry == nullptr) return 102;
    auto run_code = reinterpret_cast<run_code_fn>(reinterpret_cast<void*>(entry));
    return run_code(__argc - 1, __wargv + 1, __wargv[1]);
}
