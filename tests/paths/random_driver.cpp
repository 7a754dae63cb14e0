// Draws from the system's generator (draw_from_system) in a process that has not loaded
// advapi32 yet, and writes one line to standard output: the file advapi32 was loaded from,
// a space, and the 16 bytes drawn in hexadecimal (or "failed"). Linked as the launcher image
// is, with shell32 imported on first call, so that nothing loads advapi32 before the draw.
#include <windows.h>

#include <cstdio>
#include <string>

#include "paths/runtime_spec.h"
#include "tests/support/text.h"

int wmain() {
    unsigned char bytes[16];
    bool drawn = draw_from_system(bytes, sizeof bytes);
    wchar_t path[MAX_PATH] = L"(none)";
    HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    if (advapi != nullptr) GetModuleFileNameW(advapi, path, MAX_PATH);
    std::printf("%s ", utf8(path).c_str());
    if (!drawn) {
        std::printf("failed\n");
        return 1;
    }
    for (unsigned char b : bytes) std::printf("%02x", b);
    std::printf("\n");
    return 0;
}
