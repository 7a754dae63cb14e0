// The progress bar's position (supervise/progress.h), called directly: bytes and files written
// against their totals.
#include <gtest/gtest.h>

#include <cstdint>

#include "supervise/progress.h"

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

TEST(ProgressPermille, BytesAndFilesCount) {
    const struct {
        const char* what;
        std::uint64_t bytes_done, bytes_total, files_done, files_total;
        int at_least, at_most;
    } cases[] = {
        {"nothing written", 0, 100 * mib, 0, 50, 0, 0},
        {"everything written", 100 * mib, 100 * mib, 50, 50, 1000, 1000},
        // One large file written, 3000 small ones of 1 KiB to come: bytes alone say 97 %.
        {"small files after a large one", 100 * mib, 100 * mib + 3000 * 1024, 1, 3001, 200, 300},
        {"half of equal files", 50 * mib, 100 * mib, 50, 100, 500, 500},
        {"no number of files (an earlier packer): bytes alone", 99 * mib, 100 * mib, 0, 0, 990,
         990},
        {"an empty total", 0, 0, 0, 0, 1000, 1000},
        {"more written than counted", 120 * mib, 100 * mib, 60, 50, 1000, 1000},
        {"files only", 0, 0, 25, 100, 250, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int permille =
            progress_permille(c.bytes_done, c.bytes_total, c.files_done, c.files_total);
        EXPECT_GE(permille, c.at_least);
        EXPECT_LE(permille, c.at_most);
    }
}

}  // namespace
