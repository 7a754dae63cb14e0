// Reference (b): the attached data decoded through the launcher's reader and every
// record's content written into one single file, 32 KiB per WriteFile; then that
// file and its directory deleted. What writing costs without a file per record.
// Logs ref_main, ref_unpacked, ref_deleted and its peak memory.
#include <windows.h>

#include <cwchar>

#include "bench/reference_common.h"

namespace {

wchar_t name[record_name_max_units + 1];
wchar_t directory[4096];
wchar_t file_path[4096];

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    bench::log_lines log;
    log.add("ref_main", bench::now_us());
    reference::target_directory(directory, 4096);
    std::swprintf(file_path, 4096, L"%ls\\all.bin", directory);
    open_attached_data();
    CreateDirectoryW(directory, nullptr);
    HANDLE file = reference::create_file(file_path);
    if (file == INVALID_HANDLE_VALUE) return 2;
    while (reference::read_name(name)) {
        std::uint64_t size = reference::read_size();
        if (!reference::write_content(file, size)) return 2;
    }
    CloseHandle(file);
    close_attached_data();
    log.add("ref_unpacked", bench::now_us());
    DeleteFileW(file_path);
    RemoveDirectoryW(directory);
    log.add("ref_deleted", bench::now_us());
    log.add_memory("self", GetCurrentProcess());
    log.flush();
    return 0;
}
