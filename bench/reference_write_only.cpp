// Reference (d): writing alone. The attached data is first decoded whole into memory through
// the launcher's reader (logged as ref_decoded, and not part of what this reference measures);
// then every record is written as the launcher writes it: each directory made once, per record
// one CreateFileW (the launcher's parameters), WriteFiles of at most 32 KiB, and the handle
// handed to the launcher's own close pool (payload/close_pool.h), every close seen before
// ref_unpacked; then a FindFirstFileW / DeleteFileW walk deletes the tree. With reference (a),
// decoding alone, it tells the floor of unpacking on two threads: the slower of the two.
// With the argument "checked", each file is also asked for its name on its volume after its
// creation, the one request the launcher's check of a file's place adds (query_name).
// Logs ref_main, ref_decoded, ref_unpacked, ref_deleted, its peak memory, and the processor time
// of the writing (the writing thread's, and the whole process's, close pool included): what the
// writing costs the machine against its wall time, which says whether the writer waits or works.
#include <windows.h>

#include <cwchar>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/delete_walk.h"
#include "base/file_identity.h"
#include "bench/reference_common.h"
#include "payload/close_pool.h"

namespace {

struct decoded_record {
    std::wstring name;
    std::string content;
};

wchar_t name[record_name_max_units + 1];
wchar_t directory[4096];
std::unordered_set<std::wstring> directories_made;
entry_name_buffer name_on_volume;

// Makes each directory above path once, top down.
void make_parent_directories(const std::wstring& path, std::size_t root_length) {
    for (std::size_t i = root_length; i < path.size(); ++i) {
        if (path[i] != L'\\') continue;
        std::wstring parent = path.substr(0, i);
        if (directories_made.insert(parent).second) CreateDirectoryW(parent.c_str(), nullptr);
    }
}

// Processor time (user plus kernel) in microseconds so far, of this thread or of this process;
// false when the system can't tell (the time is then not logged, and bench/run shows no ratio).
bool thread_cpu_us(std::uint64_t* us) {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return false;
    *us = bench::filetime_us(user) + bench::filetime_us(kernel);
    return true;
}

bool process_cpu_us(std::uint64_t* us) {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return false;
    *us = bench::filetime_us(user) + bench::filetime_us(kernel);
    return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const bool checked = __argc > 1 && std::wcscmp(__wargv[1], L"checked") == 0;
    bench::log_lines log;
    log.add("ref_main", bench::now_us());
    std::vector<decoded_record> records;
    open_attached_data();
    while (reference::read_name(name)) {
        decoded_record record{name, std::string(reference::read_size(), '\0')};
        if (!record.content.empty())
            read_attached_data(record.content.data(), record.content.size());
        records.push_back(std::move(record));
    }
    close_attached_data();
    log.add("ref_decoded", bench::now_us());
    std::uint64_t thread_before = 0, process_before = 0;
    const bool thread_timed = thread_cpu_us(&thread_before);
    const bool process_timed = process_cpu_us(&process_before);

    reference::target_directory(directory, 4096);
    const std::wstring root = directory;
    CreateDirectoryW(directory, nullptr);
    start_closing(false, nullptr);
    for (const decoded_record& record : records) {
        const std::wstring path = root + L"\\" + record.name;
        make_parent_directories(path, root.size() + 1);
        HANDLE file = reference::create_file(path.c_str());
        if (file == INVALID_HANDLE_VALUE) return 2;
        std::size_t units = 0;
        if (checked && !query_name(file, name_on_volume, &units)) return 2;
        for (std::size_t at = 0; at < record.content.size(); at += write_chunk_size) {
            std::size_t piece = record.content.size() - at;
            if (piece > write_chunk_size) piece = write_chunk_size;
            DWORD written = 0;
            if (!WriteFile(file, record.content.data() + at, static_cast<DWORD>(piece), &written,
                           nullptr)) {
                return 2;
            }
        }
        if (hand_over_file(file) != hand_over_result::taken) return 2;
    }
    if (finish_closing() != 0) return 2;
    log.add("ref_unpacked", bench::now_us());
    std::uint64_t thread_after = 0, process_after = 0;
    if (thread_timed && thread_cpu_us(&thread_after))
        log.add("write_thread_cpu_us", thread_after - thread_before);
    if (process_timed && process_cpu_us(&process_after))
        log.add("write_process_cpu_us", process_after - process_before);
    bench::delete_walk(directory);
    log.add("ref_deleted", bench::now_us());
    log.add_memory("self", GetCurrentProcess());
    log.flush();
    return 0;
}
