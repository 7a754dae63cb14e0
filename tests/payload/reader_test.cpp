// The attached data reader in this process, over containers written by
// reader_fixtures.py: exact-size reads give the decoded bytes in order, whatever the
// read sizes, the frame boundaries and the decode-window refills. (Failures end the
// process; they are tested end to end in format_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"
#include "tests/payload/payload_runs.h"
#include "tests/support/files.h"

// This program carries no attached data: it opens its containers with open_attached_data_at.

namespace {

struct open_container {
    std::string bytes;
    explicit open_container(const std::wstring& name)
        : bytes(read_file_bytes(build_artifact(L"tests/payload/payloads/" + name + L".qoz"))) {
        open_attached_data_at(reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size() - attached_data_magic_size);
    }
    ~open_container() { close_attached_data(); }
};

// Reads all of expected in steps of the given sizes (cycled) and compares.
void read_in_steps(const std::string& expected, const std::vector<std::size_t>& steps) {
    std::string got(expected.size(), '\0');
    std::size_t position = 0;
    for (std::size_t i = 0; position < expected.size(); ++i) {
        std::size_t n = std::min(steps[i % steps.size()], expected.size() - position);
        read_attached_data(got.data() + position, n);
        position += n;
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "first difference at byte " << i;
    }
}

const std::string& random_content() {
    static const std::string content = pseudo_random(400000, 21);
    return content;
}

}  // namespace

TEST(AttachedDataReader, SmallAndOddReadsGiveTheStreamInOrder) {
    for (const wchar_t* name : {L"reader_one_frame", L"reader_three_frames"}) {
        SCOPED_TRACE(narrow(name));
        open_container data(name);
        read_in_steps(random_content(), {2, 8, 1, 3, 32768, 7, 131071, 2});
    }
}

TEST(AttachedDataReader, OneReadSpanningSeveralWindowRefills) {
    for (const wchar_t* name : {L"reader_one_frame", L"reader_three_frames"}) {
        SCOPED_TRACE(narrow(name));
        open_container data(name);
        // 5 bytes first, so that the big read starts inside a window and ends in the
        // fourth one.
        read_in_steps(random_content(), {5, 399995});
    }
}

TEST(AttachedDataReader, ZeroByteReadsChangeNothing) {
    open_container data(L"reader_three_frames");
    read_attached_data(nullptr, 0);  // before the first decoder call
    std::string got(131073, '\0');
    read_attached_data(got.data(), got.size());
    read_attached_data(nullptr, 0);  // right after a frame's last byte
    got.resize(400000);
    read_attached_data(got.data() + 131073, 400000 - 131073);
    read_attached_data(nullptr, 0);  // with all input consumed: no decode error
    EXPECT_TRUE(got == random_content());
}

TEST(AttachedDataReader, HighlyCompressedFrameFillsManyWindowsFromLittleInput) {
    // 4 MiB of zeros and 1000 random bytes in about a kilobyte of input: most decoder
    // calls fill the whole window and hold output back.
    std::string expected(4 << 20, '\0');
    expected += pseudo_random(1000, 22);
    open_container data(L"reader_compressible");
    ASSERT_LT(data.bytes.size(), 64u * 1024);
    read_in_steps(expected, {32768, 2, 8, 131072, 300001});
}
