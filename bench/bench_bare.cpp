// bench_bare.exe: a GUI executable that does nothing, linked like the launcher. Two
// starts of it in a row are the yardstick for the launcher's start latency. Given any
// argument it logs its peak memory instead (bench_log.h): Wine's own share of a process.
#include <windows.h>

#include "bench/bench_log.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc > 1) {
        bench::log_lines log;
        log.add_memory("self", GetCurrentProcess());
        log.flush();
    }
    return 0;
}
