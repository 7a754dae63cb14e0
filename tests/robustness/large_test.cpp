// A record of more than 4 GiB (fixtures.py, large_record): it unpacks to its exact size,
// with each 128 KiB block where it belongs. Writes 4 GiB, so it runs only when asked:
// TORVEL_LONG_TESTS=1 (ctest label "long").
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/robustness/robustness_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

// As in fixtures.py.
constexpr std::uint64_t large_size = (std::uint64_t{4} << 30) + 12345;
constexpr std::uint64_t large_block = 131072;
// Each block holds one repeated value: block 0 is all 1, block 1 all 8. The values start over
// after 256 blocks (32 MiB). Just below 4 GiB, block 32767 gives 250, and the next block gives 1
// again.
unsigned char large_byte(std::uint64_t offset) {
    return static_cast<unsigned char>(((offset / large_block) * 7 + 1) & 0xFF);
}

TEST(LargeRecord, ARecordOfMoreThanFourGibibytesUnpacksToItsExactSize) {
    const char* enabled = std::getenv("TORVEL_LONG_TESTS");
    if (enabled == nullptr || std::string(enabled) != "1")
        GTEST_SKIP() << "set TORVEL_LONG_TESTS=1 to run it";
    std::wstring dir = make_fresh_directory(L"large");
    std::wstring temp = dir + L"\\temp", ready = dir + L"\\ready", go = dir + L"\\go";
    CreateDirectoryW(temp.c_str(), nullptr);
    std::wstring exe = dir + L"\\large_record.exe";
    copy_file(robustness_executable(L"large_record"), exe);
    // The application touches ready once it runs, then waits for go. That holds the unpacked
    // folder in place while the test reads it, since the run removes the folder when it ends.
    process_options options = isolated_run(temp, L"touch=" + ready + L";wait=" + go + L";exit=0");
    options.timeout_ms = 3600000;

    auto started = std::chrono::steady_clock::now();
    auto run = run_in_background(exe, {exe}, options);
    // The marker is written by the unpacked application, so its appearance ends the timed
    // unpacking, give or take one polling interval.
    ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 3600000));
    double unpack_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto targets = onefile_directories(temp);
    ASSERT_EQ(targets.size(), 1u);
    std::wstring huge = targets[0] + L"\\large\\huge.bin";

    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(huge.c_str(), GetFileExInfoStandard, &data));
    // The high half is widened to 64 bits before the shift, because shifting a 32-bit value by 32
    // is undefined. The expected size has high part 1 and low part 12345, which makes 4294979641.
    std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    EXPECT_EQ(size, large_size);

    // Bytes at the edges that a size or offset error would shift: blocks, write chunks,
    // 2 GiB, 4 GiB, the last partial block and the last byte.
    HANDLE file = CreateFileW(huge.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::uint64_t offsets[] = {0,
                                     large_block - 1,
                                     large_block,
                                     32767,
                                     32768,
                                     (std::uint64_t{1} << 31) + 5,
                                     (std::uint64_t{1} << 32) - 1,
                                     std::uint64_t{1} << 32,
                                     large_size - 12345,
                                     large_size - 1};
    for (std::uint64_t offset : offsets) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        unsigned char byte = 0;
        DWORD n = 0;
        // Seeking past the end of a file succeeds, and reading there succeeds too but returns 0
        // bytes. Only n == 1 shows that the offset exists.
        bool read = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
                    ReadFile(file, &byte, 1, &n, nullptr) && n == 1;
        EXPECT_TRUE(read) << "at " << offset << ": error " << GetLastError();
        if (read) {
            EXPECT_EQ(byte, large_byte(offset)) << "at " << offset;
        }
    }
    // The handle was opened without FILE_SHARE_DELETE, so it must be closed before go is written,
    // or the run could not delete the file and the check for an empty folder would fail.
    CloseHandle(file);

    // Lets the application exit; get() then blocks until the whole run, its clean-up included, is
    // over.
    write_file_bytes(go, "");
    process_result r = run.get();
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    EXPECT_TRUE(list_directory(temp).empty());
    std::printf("unpacked %llu bytes in %.1f s; whole run %.1f s\n",
                static_cast<unsigned long long>(size), unpack_seconds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    remove_tree(dir);
}

}  // namespace
