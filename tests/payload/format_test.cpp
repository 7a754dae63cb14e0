// The attached data format end to end: packed executables whose data is framed in
// different ways decode to the same records, and damaged or refused data ends the run
// with the right report, without hanging. Fixtures: fixtures.py.
#include <gtest/gtest.h>

#include "tests/payload/payload_runs.h"
#include "tests/support/files.h"

namespace {

const char decode_failed[] = "Error, couldn't decode attached data.";

// The records of small_stream() in fixtures.py.
tree_listing small_tree() {
    return expected_tree({
        {L"probe.dll", probe_library_bytes()},
        {L"first.txt", "first record after the main library"},
        {L"split\\name_here.txt", pseudo_random(3000, 31)},
        {L"after.bin", pseudo_random(5000, 32)},
    });
}

}  // namespace

TEST(AttachedDataFormat, FramingsOfOneRecordStreamUnpackTheSameTree) {
    for (const wchar_t* fixture : {
             L"frames_split_in_name",              // two frames, cut inside a name unit
             L"frames_split_in_size",              // two frames, cut inside a size field
             L"frames_skippable_between",          // a skippable frame between the two
             L"frames_skippable_first_and_empty",  // a skippable and an empty frame first
             L"window_128mib",                     // the largest window a frame may declare
             L"trailing_bytes_after_end",          // bytes that are no frame after the last one
         }) {
        SCOPED_TRACE(narrow(fixture));
        packed_run run = run_fixture(fixture, L"list");
        EXPECT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(listing_difference(small_tree(), parse_listing(run.result.out)), "");
        EXPECT_TRUE(run.temp_entries.empty()) << "the target directory was not removed";
        EXPECT_TRUE(run.cwd_entries.empty());
    }
}

// Refused framing, and a stream that breaks after records were written: the decode error,
// and the folder the run made (if any) removed at the report.
TEST(AttachedDataFormat, RefusedOrBrokenDataEndsWithTheDecodeError) {
    for (const wchar_t* fixture :
         {L"window_256mib", L"dictionary_id", L"not_zstd", L"checksum_mismatch", L"truncated_frame",
          L"stream_without_end", L"trailing_bytes_without_end"}) {
        SCOPED_TRACE(narrow(fixture));
        process_options options;
        options.timeout_ms = 30000;
        packed_run run = run_fixture(fixture, L"list", options);
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_EQ(run.result.out, plain_report(decode_failed));
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(run.temp_entries.empty()) << "the run's folder was left behind";
        EXPECT_TRUE(run.cwd_entries.empty());
    }
}

TEST(AttachedDataFormat, WrongMagicIsReportedBeforeAnythingIsMade) {
    packed_run run = run_fixture(L"wrong_magic", L"list");
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_EQ(run.result.out, plain_report("Error, couldn't find attached data header."));
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(run.temp_entries.empty());
    EXPECT_TRUE(run.cwd_entries.empty());
}
