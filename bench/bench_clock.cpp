// bench_clock.exe: starts a program as a Windows parent would, waits for it, and logs
// when it started and ended, as seen from outside:
//   bench_clock.exe LOG TEMPDIR REPEAT PROGRAM [ARGUMENT]...
// TEMP and TMP point at TEMPDIR (made if missing) and TORVEL_BENCH_LOG at LOG for the
// program and everything it starts. PROGRAM runs REPEAT times in a row; logged:
//   clock_start / clock_end   before the first start, after the last wait
//   process_created / process_exited / exit_code   of the last run
//   temp_entries_left         what the run left in TEMPDIR
//   temp_written              TEMPDIR's last write time: when the last entry in it was
//                             made or removed (file system clock, milliseconds)
// Exits with the last run's exit code, or 100 when the program can't be started.
#include <windows.h>

#include <string>

#include "bench/bench_log.h"

namespace {

// Arguments here are plain paths and words; quoting each one is enough.
std::wstring command_line(int count, wchar_t** arguments) {
    std::wstring line;
    for (int i = 0; i < count; ++i) {
        if (i > 0) line += L' ';
        line += L'"';
        line += arguments[i];
        line += L'"';
    }
    return line;
}

unsigned long entries_in(const wchar_t* directory) {
    std::wstring pattern = std::wstring(directory) + L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    unsigned long count = 0;
    do {
        if (std::wstring(found.cFileName) != L"." && std::wstring(found.cFileName) != L"..")
            ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        std::fputs("usage: bench_clock.exe LOG TEMPDIR REPEAT PROGRAM [ARGUMENT]...\n", stderr);
        return 100;
    }
    const wchar_t* temp = argv[2];
    int repeat = _wtoi(argv[3]);
    CreateDirectoryW(temp, nullptr);
    SetEnvironmentVariableW(L"TEMP", temp);
    SetEnvironmentVariableW(L"TMP", temp);
    SetEnvironmentVariableW(L"TORVEL_BENCH_LOG", argv[1]);
    std::wstring line = command_line(argc - 4, argv + 4);

    bench::log_lines log;
    DWORD exit_code = 0;
    FILETIME created{}, exited{}, kernel, user;
    log.add("clock_start", bench::now_us());
    for (int run = 0; run < repeat; ++run) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;  // so that error messages show
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(argv[4], line.data(), nullptr, nullptr, TRUE /* inherit handles */, 0,
                            nullptr /* this environment */, nullptr, &startup, &process)) {
            std::fprintf(stderr, "bench_clock: cannot start the program (error %lu)\n",
                         GetLastError());
            return 100;
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &exit_code);
        GetProcessTimes(process.hProcess, &created, &exited, &kernel, &user);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    log.add("clock_end", bench::now_us());
    log.add("process_created", bench::filetime_us(created));
    log.add("process_exited", bench::filetime_us(exited));
    log.add("exit_code", exit_code);
    log.add("temp_entries_left", entries_in(temp));
    std::uint64_t written = 0;
    if (bench::file_write_time_us(temp, &written)) log.add("temp_written", written);
    log.flush();
    return static_cast<int>(exit_code);
}
