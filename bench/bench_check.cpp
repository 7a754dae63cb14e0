// What a cached warm start's check of every entry costs, and whether threads would shorten
// it: every entry of a folder tree (listed once, not timed) has its attributes and size
// asked with GetFileAttributesExW, as the check asks them (cache/cache_index.cpp), by 1, 2
// and 4 threads that share the entries, and the tree is listed again with FindFirstFileExW
// (one directory read per folder, which also gives every entry's size and attributes).
//   bench_check.exe FOLDER ROUNDS
// Each round times every way once, in a shuffled order. Prints the median milliseconds of
// each way and the median of the rounds' ratios against one thread.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::wstring> entries;

// Every entry below folder, directories before their contents; returns how many it listed.
std::size_t list_tree(const std::wstring& folder, bool keep) {
    std::size_t count = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = folder + L"\\" + name;
        ++count;
        if (keep) entries.push_back(path);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            count += list_tree(path, keep);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

double now_ms() {
    static LARGE_INTEGER frequency{};
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Asks every entry's attributes on threads threads, each taking every threads-th entry.
double ask_each(unsigned threads) {
    double started = now_ms();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([t, threads] {
            for (std::size_t i = t; i < entries.size(); i += threads) {
                WIN32_FILE_ATTRIBUTE_DATA data;
                if (!GetFileAttributesExW(entries[i].c_str(), GetFileExInfoStandard, &data)) {
                    std::fprintf(stderr, "bench_check: an entry went missing\n");
                    std::exit(1);
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    return now_ms() - started;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_check.exe FOLDER ROUNDS\n");
        return 2;
    }
    const std::wstring folder = argv[1];
    const int rounds = std::max(1, _wtoi(argv[2]));
    list_tree(folder, true);
    if (entries.empty()) {
        std::fprintf(stderr, "bench_check: nothing in the folder\n");
        return 1;
    }
    const char* ways[] = {"1 thread", "2 threads", "4 threads", "listing"};
    std::vector<std::vector<double>> times(4), ratios(4);
    std::mt19937 order(21);
    for (int round = 0; round < rounds; ++round) {
        int sequence[] = {0, 1, 2, 3};
        std::shuffle(std::begin(sequence), std::end(sequence), order);
        double took[4];
        for (int way : sequence) {
            if (way == 3) {
                double started = now_ms();
                list_tree(folder, false);
                took[way] = now_ms() - started;
            } else {
                took[way] = ask_each(1u << way);
            }
        }
        for (int way = 0; way < 4; ++way) {
            times[way].push_back(took[way]);
            ratios[way].push_back(took[way] / took[0]);
        }
    }
    std::printf("| way (%zu entries, %d rounds) | median (ms) | against 1 thread |\n",
                entries.size(), rounds);
    std::printf("|---|---:|---:|\n");
    for (int way = 0; way < 4; ++way) {
        std::printf("| %s | %.1f | %.2f× |\n", ways[way], median(times[way]), median(ratios[way]));
    }
    return 0;
}
