// Times three ways of removing the same tree, side by side in one run:
//   walk       the launcher's removal (fs/tree_removal.cpp): every entry opened,
//              its place checked, deleted through its handle
//   deletefile a plain FindFirstFileW / DeleteFileW / RemoveDirectoryW walk, which
//              under Wine deletes what a link points to (the floor, not an option)
//   shell      SHFileOperationW with the flags the launcher once used
//   bench_removal.exe SOURCE_DIR WORK_DIR ROUNDS
// Each round copies SOURCE_DIR to WORK_DIR once per way (not timed), in a shuffled
// order, and times the removal alone. Prints the median milliseconds of each way and
// the median of the rounds' ratios.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/delete_walk.h"
#include "fs/tree_removal.h"

namespace {

void copy_tree(const std::wstring& from, const std::wstring& to) {
    CreateDirectoryW(to.c_str(), nullptr);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            copy_tree(from + L"\\" + name, to + L"\\" + name);
        } else {
            CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void shell_delete(const std::wstring& root) {
    std::wstring from = root;
    from.push_back(L'\0');  // a list of one path
    SHFILEOPSTRUCTW request{};
    request.wFunc = FO_DELETE;
    request.pFrom = from.c_str();
    request.pTo = L"";
    request.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    request.lpszProgressTitle = L"";
    SHFileOperationW(&request);
}

double now_ms() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_removal SOURCE_DIR WORK_DIR ROUNDS\n");
        return 2;
    }
    const std::wstring source = argv[1], work = argv[2];
    const int rounds = _wtoi(argv[3]);
    const char* names[] = {"walk", "deletefile", "shell"};
    std::vector<double> times[3];
    std::vector<double> walk_to_deletefile, walk_to_shell;
    std::mt19937 shuffle_seed(1);
    for (int round = 0; round < rounds; ++round) {
        int order[] = {0, 1, 2};
        std::shuffle(std::begin(order), std::end(order), shuffle_seed);
        double taken[3] = {};
        for (int way : order) {
            copy_tree(source, work);
            double start = now_ms();
            if (way == 0) {
                // The identity is read before the clock starts in a launcher run (the folder
                // is made by the run); here it is part of the measured time, a few calls.
                file_identity identity;
                HANDLE root = open_as_itself(work.c_str(), FILE_READ_ATTRIBUTES);
                bool known = root != INVALID_HANDLE_VALUE && identity_of(root, &identity);
                if (root != INVALID_HANDLE_VALUE) CloseHandle(root);
                if (known) remove_directory_tree(work.c_str(), identity);
            }
            if (way == 1) bench::delete_walk(work);
            if (way == 2) shell_delete(work);
            taken[way] = now_ms() - start;
            if (GetFileAttributesW(work.c_str()) != INVALID_FILE_ATTRIBUTES) {
                std::fprintf(stderr, "%s left the tree behind\n", names[way]);
                return 1;
            }
            times[way].push_back(taken[way]);
        }
        walk_to_deletefile.push_back(taken[0] / taken[1]);
        walk_to_shell.push_back(taken[0] / taken[2]);
    }
    for (int way = 0; way < 3; ++way) std::printf("%s %.1f\n", names[way], median(times[way]));
    std::printf("walk/deletefile %.2f\nwalk/shell %.2f\n", median(walk_to_deletefile),
                median(walk_to_shell));
    return 0;
}
