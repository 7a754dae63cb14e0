// Timestamps and counters that the benchmark programs append to a log file as
// "key value" lines. Times are microseconds on the system clock
// (GetSystemTimePreciseAsFileTime), the same clock as file times and process
// creation and exit times, so that lines written by different processes compare.
#pragma once

#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>

namespace bench {

inline std::uint64_t filetime_us(const FILETIME& time) {
    return ((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10;
}

inline std::uint64_t now_us() {
    FILETIME time;
    GetSystemTimePreciseAsFileTime(&time);
    return filetime_us(time);
}

// Lines collected in memory and written with one append at the end, so that
// logging costs nothing while the measured work runs.
struct log_lines {
    char text[8192];
    std::size_t used = 0;

    void add(const char* key, std::uint64_t value) {
        int n = std::snprintf(text + used, sizeof text - used, "%s %llu\n", key,
                              static_cast<unsigned long long>(value));
        if (n > 0 && used + static_cast<std::size_t>(n) < sizeof text)
            used += static_cast<std::size_t>(n);
    }

    // Peak working set and peak commit of a process, in bytes, as <prefix>_peak_*.
    void add_memory(const char* prefix, HANDLE process) {
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return;
        char key[64];
        std::snprintf(key, sizeof key, "%s_peak_working_set", prefix);
        add(key, counters.PeakWorkingSetSize);
        std::snprintf(key, sizeof key, "%s_peak_commit", prefix);
        add(key, counters.PeakPagefileUsage);
    }

    // Appends to the file named by TORVEL_BENCH_LOG; nothing when it is not set.
    void flush() {
        wchar_t path[4096];
        DWORD n = GetEnvironmentVariableW(L"TORVEL_BENCH_LOG", path, 4096);
        if (n == 0 || n >= 4096) return;
        HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        DWORD written = 0;
        WriteFile(file, text, static_cast<DWORD>(used), &written, nullptr);
        CloseHandle(file);
        used = 0;
    }
};

inline bool file_write_time_us(const wchar_t* path, std::uint64_t* time) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
    *time = filetime_us(data.ftLastWriteTime);
    return true;
}

}  // namespace bench
