// Reference (c): the least that the launcher's design needs to unpack and remove the
// attached data. The launcher's reader over the same data; per record one CreateFileW
// (the launcher's parameters), WriteFiles of at most 32 KiB and one CloseHandle; one
// CreateDirectoryW per directory, made once (a set of the directories made); then one
// SHFileOperationW deletion of the whole tree with the launcher's flags.
//   bench_ref_extract.exe          as described
//   bench_ref_extract.exe walk     deletes with a FindFirstFileW / DeleteFileW /
//                                  RemoveDirectoryW walk instead: what the deletion
//                                  costs the system without the shell's work per file
// Logs ref_main, ref_unpacked, ref_deleted, directories_made and its peak memory.
#include <windows.h>

#include <cwchar>
#include <string>
#include <unordered_set>

#include "bench/delete_walk.h"
#include "bench/reference_common.h"

namespace {

wchar_t name[record_name_max_units + 1];
wchar_t directory[4096];
std::wstring record_path;
std::unordered_set<std::wstring> directories_made;

// Makes each directory above the record once, top down.
void make_parent_directories(std::size_t root_length) {
    for (std::size_t i = root_length; i < record_path.size(); ++i) {
        if (record_path[i] != L'\\') continue;
        std::wstring parent = record_path.substr(0, i);
        if (directories_made.insert(parent).second) CreateDirectoryW(parent.c_str(), nullptr);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    bench::log_lines log;
    log.add("ref_main", bench::now_us());
    reference::target_directory(directory, 4096);
    std::size_t root_length = std::wcslen(directory);
    open_attached_data();
    while (reference::read_name(name)) {
        record_path.assign(directory);
        record_path += L'\\';
        record_path += name;
        std::uint64_t size = reference::read_size();
        make_parent_directories(root_length);
        HANDLE file = reference::create_file(record_path.c_str());
        if (file == INVALID_HANDLE_VALUE) return 2;
        if (!reference::write_content(file, size)) return 2;
        CloseHandle(file);
    }
    close_attached_data();
    log.add("ref_unpacked", bench::now_us());
    if (__argc > 1 && std::wcscmp(__wargv[1], L"walk") == 0) {
        bench::delete_walk(directory);
    } else {
        reference::delete_tree(directory);
    }
    log.add("ref_deleted", bench::now_us());
    log.add("directories_made", directories_made.size());
    log.add_memory("self", GetCurrentProcess());
    log.flush();
    return 0;
}
