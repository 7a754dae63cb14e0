// Times the start of a packed executable with and without dead runs' folders in its
// temporary folder, side by side in one run:
//   none      the temporary folder holds nothing
//   stale50   it holds 50 folders of dead runs (two files each), of which the start
//             removes at most dead_run_removal_limit within dead_run_budget_ms
//   baseline  (when BASELINE is given) that executable, built without the sweep,
//             with an empty temporary folder
//   bench_sweep.exe EXE WORK_DIR ROUNDS [BASELINE]
// Each round prepares both folders (not timed), then starts EXE once per way in a
// shuffled order, with TEMP and TMP naming that way's folder, and times the start to
// its end. EXE should return at once (the probe without TORVEL_TEST_PROBE does).
// Prints the median milliseconds of each way and the median of the rounds' ratios.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

void write_file(const std::wstring& path, const char* text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
    CloseHandle(file);
}

// 50 folders named as target directories of a process id that no process has.
void make_stale_folders(const std::wstring& temp) {
    for (int i = 0; i < 50; ++i) {
        wchar_t name[64];
        std::swprintf(name, 64, L"\\onefile_4294967292_%06d_abcdefghijk", i);
        std::wstring folder = temp + name;
        if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        CreateDirectoryW(folder.c_str(), nullptr);
        write_file(folder + L"\\app.dll", "library");
        write_file(folder + L"\\data.txt", "data");
    }
}

double run_once(const std::wstring& exe, const std::wstring& temp) {
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    std::wstring line = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        std::fprintf(stderr, "bench_sweep: can't start the executable\n");
        std::exit(1);
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: bench_sweep EXE WORK_DIR ROUNDS [BASELINE]\n");
        return 2;
    }
    std::wstring exe = argv[1], work = argv[2];
    int rounds = _wtoi(argv[3]);
    SetEnvironmentVariableW(L"TORVEL_TEST_PROBE", nullptr);
    std::wstring none = work + L"\\none", stale = work + L"\\stale50";
    CreateDirectoryW(work.c_str(), nullptr);
    CreateDirectoryW(none.c_str(), nullptr);
    CreateDirectoryW(stale.c_str(), nullptr);
    std::wstring baseline = argc == 5 ? argv[4] : L"";
    std::vector<double> times[3], stale_ratios, none_ratios;
    std::mt19937 random(1);
    for (int round = 0; round < rounds; ++round) {
        make_stale_folders(stale);
        std::vector<int> order = {0, 1};
        if (!baseline.empty()) order.push_back(2);
        std::shuffle(order.begin(), order.end(), random);
        double t[3] = {};
        for (int way : order) {
            t[way] = way == 0   ? run_once(exe, none)
                     : way == 1 ? run_once(exe, stale)
                                : run_once(baseline, none);
            times[way].push_back(t[way]);
        }
        stale_ratios.push_back(t[1] / t[0]);
        if (!baseline.empty()) none_ratios.push_back(t[0] / t[2]);
    }
    std::printf("none %.1f ms, stale50 %.1f ms", median(times[0]), median(times[1]));
    if (!baseline.empty()) std::printf(", baseline %.1f ms", median(times[2]));
    std::printf(" (medians of %d rounds); stale50/none %.2f", rounds, median(stale_ratios));
    if (!baseline.empty()) std::printf(", none/baseline %.2f", median(none_ratios));
    std::printf("\n");
    return 0;
}
