// bench_main.dll: the main library of the benchmark executables. run_code records
// when the run reached it and what the processes used, then returns 0 at once:
//   child_created      the child's creation time (GetProcessTimes)
//   parent_created     the parent's creation time (TORVEL_ONEFILE_PARENT)
//   first_file_written the main library's last write time: the unpacking's start
//   last_file_written  the last write time of the record named by TORVEL_BENCH_LAST
//                      (relative to the target directory): the unpacking's end
//   run_code_enter / run_code_leave
//   parent_* / child_* peak working set and peak commit so far, in bytes
// Lines go to TORVEL_BENCH_LOG (see bench_log.h). File times have the file
// system's clock resolution (a few milliseconds on Linux).
#include <windows.h>

#include <cwchar>

#include "bench/bench_log.h"

namespace {

void add_process_created(bench::log_lines& log, const char* key, HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        log.add(key, bench::filetime_us(created));
    }
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t* library) {
    bench::log_lines log;
    log.add("run_code_enter", bench::now_us());
    add_process_created(log, "child_created", GetCurrentProcess());
    log.add_memory("child", GetCurrentProcess());

    wchar_t text[4096];
    if (GetEnvironmentVariableW(L"TORVEL_ONEFILE_PARENT", text, 4096) != 0) {
        DWORD id = static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
        HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ,
                                    FALSE /* not inheritable */, id);
        if (parent != nullptr) {
            add_process_created(log, "parent_created", parent);
            log.add_memory("parent", parent);
            CloseHandle(parent);
        }
    }

    std::uint64_t written = 0;
    if (bench::file_write_time_us(library, &written)) log.add("first_file_written", written);
    wchar_t last[4096];
    if (GetEnvironmentVariableW(L"TORVEL_BENCH_LAST", text, 4096) != 0) {
        std::wcscpy(last, library);
        wchar_t* slash = std::wcsrchr(last, L'\\');
        if (slash != nullptr && std::wcslen(last) + std::wcslen(text) < 4096) {
            std::wcscpy(slash + 1, text);
            if (bench::file_write_time_us(last, &written)) log.add("last_file_written", written);
        }
    }
    log.add("run_code_leave", bench::now_us());
    log.flush();
    return 0;
}
