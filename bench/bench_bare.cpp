// bench_bare.exe: a GUI executable that does nothing, linked like the launcher. Two
// starts of it in a row are the yardstick for the launcher's start latency. Given any
// argument it logs its peak memory instead (bench_log.h): Wine's own share of a process.
// bench_bare_shell32.exe is the same with shell32 among its imports, as the launcher
// has it: what that import adds to every start.
#include <windows.h>

#include "bench/bench_log.h"

#if defined(BENCH_IMPORT_SHELL32)
#include <shellapi.h>

// Taking the address keeps the import, and so the load of shell32 at start.
int(WINAPI* volatile shell32_import)(LPSHFILEOPSTRUCTW) = SHFileOperationW;
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc > 1) {
        bench::log_lines log;
        log.add_memory("self", GetCurrentProcess());
        log.flush();
    }
    return 0;
}
