// Runs environment and own-path functions in a process of its own and writes what
// they give to standard output, one UTF-8 line per value:
//   own                 plain <path> / resolved <path> (each form asked for twice;
//                       "same" or "differs" tells whether the second answer matched)
//   env <NAME>...       <NAME>=<value> or <NAME> absent, read with env_get
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "paths/environment.h"
#include "paths/own_path.h"
#include "tests/support/text.h"

namespace {

void print_own_form(const char* label, bool resolved) {
    const wchar_t* first = own_executable_path(resolved);
    std::wstring copy = first;
    const wchar_t* second = own_executable_path(resolved);
    bool same = second == first && copy == second;
    std::printf("%s %s\n%s %s\n", label, utf8(first).c_str(), label, same ? "same" : "differs");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc >= 2 && std::wcscmp(argv[1], L"own") == 0) {
        print_own_form("plain", false);
        print_own_form("resolved", true);
        return 0;
    }
    if (argc >= 2 && std::wcscmp(argv[1], L"env") == 0) {
        for (int i = 2; i < argc; ++i) {
            std::string name = utf8(argv[i]);
            const wchar_t* value = env_get(name.c_str());
            if (value == nullptr) {
                std::printf("%s absent\n", name.c_str());
            } else {
                std::printf("%s=%s\n", name.c_str(), utf8(value).c_str());
            }
        }
        return 0;
    }
    std::fprintf(stderr, "paths_driver: unknown command\n");
    return 100;
}
