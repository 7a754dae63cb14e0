// Reference (d): writing alone. The attached data is first decoded whole into memory through
// the launcher's reader (logged as ref_decoded, and not part of what this reference measures);
// then every record is written as the launcher writes it: each directory made once, per record
// one CreateFileW (the launcher's parameters), WriteFiles of at most 32 KiB, and the handle
// handed to the launcher's own close pool (payload/close_pool.h), every close seen before
// ref_unpacked; then a FindFirstFileW / DeleteFileW walk deletes the tree. With reference (a),
// decoding alone, it tells the floor of unpacking on two threads: the slower of the two.
// With the argument "checked", each file is also asked for its name on its volume after its
// creation, the one request the launcher's check of a file's place adds (query_name).
// Logs ref_main, ref_decoded, ref_unpacked, ref_deleted and its peak memory.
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
    bench::delete_walk(directory);
    log.add("ref_deleted", bench::now_us());
    log.add_memory("self", GetCurrentProcess());
    log.flush();
    return 0;
}
