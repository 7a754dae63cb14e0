// The long unpacking test, started by long_tree.sh: the executable it packed from a
// tree of about 400 MiB unpacks byte-identical. The probe lists what it finds in the
// target directory while the child runs; the source tree is read from this side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tests/payload/payload_runs.h"
#include "tests/support/files.h"

namespace {

// A Unix path from the environment as the Windows path Wine gives it (Z: is the root).
std::wstring windows_path(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return L"";
    std::wstring path = L"Z:" + widen(value);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

}  // namespace

TEST(LongTree, UnpacksByteIdentical) {
    const std::wstring program = windows_path("TORVEL_LONG_TREE_EXE");
    const std::wstring source = windows_path("TORVEL_LONG_TREE_SOURCE");
    if (program.empty() || source.empty()) GTEST_SKIP() << "started without long_tree.sh";

    process_options options;
    options.timeout_ms = 30 * 60 * 1000;
    auto start = std::chrono::steady_clock::now();
    packed_run run = run_packed(program, L"list", options);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("unpack, list and clean-up: %.1f s\n", seconds);

    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    tree_listing expected = list_folder(source);
    expected[L"probe.dll"] =
        listed_entry{false, probe_library_bytes().size(), fnv1a64(probe_library_bytes())};
    tree_listing unpacked = parse_listing(run.result.out);
    std::size_t files = 0;
    for (const auto& [name, entry] : unpacked) files += entry.is_directory ? 0 : 1;
    std::printf("%zu files unpacked\n", files);
    EXPECT_GT(files, 2000u);
    EXPECT_EQ(listing_difference(expected, unpacked), "");
    EXPECT_TRUE(run.temp_entries.empty()) << "the target directory was not removed";
}
