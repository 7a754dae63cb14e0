// Writing the attached data and reading it back: records, frame parameters, determinism,
// inputs that change while being packed, and the reader's checks on damaged data.
#include <gtest/gtest.h>

#include <zstd.h>

#include <filesystem>

#include "packer/compress.h"
#include "packer/errors.h"
#include "packer/mapped_file.h"
#include "packer/output_file.h"
#include "packer/pack.h"
#include "packer/reader.h"
#include "packer/record_writer.h"
#include "packer/zstd_frame.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::temp_dir;

// Gathers what the reader reports about one container: records, warnings and the closing summary.
// The writing tests pack files through pack_payload and read them back into this; the reader tests
// build containers by hand, well formed or damaged. Damage ends the reading with an exception,
// which violation turns into text.
struct decoded {
  std::vector<decoded_record> records;
  std::vector<std::string> warnings;
  decode_summary summary;
};

// Both reader functions take the same callbacks, so one flag chooses between plain decoding and
// verification, which also applies the name rules. If the reader throws, the records seen so far
// are lost.
decoded decode(std::span<const std::byte> container, bool verify = false) {
  decoded d;
  auto on_record = [&](const decoded_record& r) { d.records.push_back(r); };
  auto on_warning = [&](const std::string& w) { d.warnings.push_back(w); };
  d.summary = verify ? verify_attached_data(container, on_record, on_warning)
                     : decode_attached_data(container, on_record, on_warning);
  return d;
}

// Returns the reader's message, or a text that matches none of the expected fragments when the
// data was accepted. Exceptions other than refused_error pass through.
std::string violation(std::span<const std::byte> container, bool verify = false) {
  try {
    decode(container, verify);
  } catch (const refused_error& e) {
    return e.what();
  }
  return "(accepted)";
}

// Packs files from a directory into an attached-data file and returns its bytes.
bytes pack_payload(const std::vector<input_record>& records, const fs::path& out_path,
                   compress_settings settings = {}) {
  // Removes a leftover first, so old bytes cannot be taken for the new result. It is no error if
  // the file does not exist.
  fs::remove(out_path);
  output_file out(out_path);
  write_attached_data(records, settings, out);
  // Closing comes before reading back, so the bytes returned are those of the finished file.
  out.close();
  return test::read_file(out_path);
}

// Skips the three header bytes "QOZ" to reach the first frame. The check is not fatal: on failure
// the test goes on with whatever is in the header and is reported as failed.
frame_header first_frame(std::span<const std::byte> container) {
  frame_header header;
  EXPECT_EQ(parse_frame_header(container.subspan(3), header), frame_header_result::ok);
  return header;
}

class Payload : public ::testing::Test {
 protected:
  // Source files are named by their index, so a record name with backslashes does not touch the
  // file system. Each char is widened to one unit, which is right for ASCII names only.
  input_record add(const std::string& name, const bytes& content) {
    const auto path = dir / "in" / std::to_string(inputs.size());
    test::write_file(path, content);
    inputs.push_back({path, std::u16string(name.begin(), name.end()), content.size()});
    return inputs.back();
  }
  temp_dir dir;
  // Records are packed in the order of the add calls, with no sorting, so the main library must be
  // added first.
  std::vector<input_record> inputs;
};

TEST_F(Payload, RoundTripGivesTheSameRecords) {
  add("app.dll", test::to_bytes(test::to_string(test::make_pe({}))));
  add("empty.txt", {});
  add("dir\\big.bin", test::sample_content(700 * 1024, 1));  // several decode windows
  add("dir\\sub\\small", test::to_bytes("x"));
  const auto data = pack_payload(inputs, dir / "p.qoz");
  ASSERT_EQ(test::to_string(std::span(data).first(3)), "QOZ");
  // Verification is on, so the names written must also pass the name rules.
  const auto d = decode(data, true);
  ASSERT_EQ(d.records.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(d.records[i].index, i);
    EXPECT_EQ(d.records[i].name, inputs[i].name);
    EXPECT_EQ(d.records[i].size, inputs[i].size);
  }
  // The stream size worked out from the list alone must equal what was decoded, headers and end
  // marker included.
  EXPECT_EQ(d.summary.stream_bytes, record_stream_size(inputs));
  EXPECT_EQ(d.summary.frames, 1u);
  EXPECT_EQ(d.summary.trailing_bytes, 0u);
  EXPECT_TRUE(d.warnings.empty());

  // The decoded stream is the record stream, byte for byte.
  bytes decoded_stream(ZSTD_getFrameContentSize(data.data() + 3, data.size() - 3));
  // On failure zstd returns an error code, which as a size is a huge number, so this one
  // comparison catches errors and wrong lengths.
  ASSERT_EQ(ZSTD_decompress(decoded_stream.data(), decoded_stream.size(), data.data() + 3, data.size() - 3),
            decoded_stream.size());
  std::vector<std::pair<std::u16string, std::string>> expected;
  // The expected contents are read from the source files again and laid out by the test helper,
  // not by the writer under test.
  for (const auto& r : inputs) expected.emplace_back(r.name, test::to_string(test::read_file(r.source)));
  EXPECT_EQ(decoded_stream, test::record_stream(expected));
}

TEST_F(Payload, SameInputsGiveTheSameBytesWhateverTheThreadCount) {
  add("app.dll", test::sample_content(1000, 2));
  add("a.bin", test::sample_content(3 * 1024 * 1024, 3));
  const auto one = pack_payload(inputs, dir / "1.qoz", {.level = 3, .threads = 1});
  // A second run with equal settings separates plain repeatability from the effect of the thread
  // count.
  const auto again = pack_payload(inputs, dir / "2.qoz", {.level = 3, .threads = 1});
  const auto two = pack_payload(inputs, dir / "3.qoz", {.level = 3, .threads = 2});
  EXPECT_EQ(one, again);
  EXPECT_EQ(one, two);
}

TEST_F(Payload, FrameHasChecksumAndAWindowSizedToThePayload) {
  add("app.dll", test::sample_content(1000, 4));
  // The contents add up to 2 MiB less 100 bytes. Two 24-byte headers and the 2-byte end marker
  // bring the stream to 2 MiB less 50, just under the power of two.
  add("two.bin", test::sample_content(2 * 1024 * 1024 - 1100, 5));
  const std::uint64_t stream = record_stream_size(inputs);
  ASSERT_LE(stream, 2u * 1024 * 1024);
  const auto header = first_frame(pack_payload(inputs, dir / "p.qoz", {.level = 3, .threads = 1}));
  EXPECT_TRUE(header.checksum);
  EXPECT_EQ(header.dictionary_id, 0u);
  // The window must hold the whole stream yet not exceed 2 MiB, so a fixed larger window would
  // fail here.
  EXPECT_GE(header.window_size, stream);
  EXPECT_LE(header.window_size, 2u * 1024 * 1024);
  ASSERT_TRUE(header.content_size.has_value());
  EXPECT_EQ(*header.content_size, stream);
}

TEST(Compress, WindowIsTheSmallestPowerOfTwoThatHoldsTheStream) {
  // The result stays between 10 and 27. 1025 bytes need 2^11, while one byte above 2^27 still
  // gives 27, because a larger window would be beyond what the reader accepts.
  const std::pair<std::uint64_t, unsigned> cases[] = {
      {0, 10},
      {2, 10},
      {1024, 10},
      {1025, 11},
      {2u << 20, 21},
      {(2u << 20) + 1, 22},
      {1u << 27, 27},
      {(1u << 27) + 1, 27},
      {std::uint64_t{1} << 40, 27},
  };
  for (const auto& [size, log] : cases) EXPECT_EQ(window_log_for(size), log) << size;
}

// A byte_sink that changes the file being read as soon as that record's header arrives.
class meddling_sink : public byte_sink {
 public:
  meddling_sink(fs::path victim, std::function<void(const fs::path&)> change)
      : victim_(std::move(victim)), change_(std::move(change)) {}
  // Recognises the header by its size alone: one name unit and its zero, two bytes each, then an
  // 8-byte size, 12 in all. This needs the header to arrive in a single write, and no earlier
  // write of 12 bytes; app.dll has a 24-byte header and 4 bytes of content.
  void write(std::span<const std::byte> data) override {
    if (!done_ && data.size() == 2 * (1 + 1) + 8) {  // header of the one-unit name "v"
      change_(victim_);
      done_ = true;
    }
  }

 private:
  fs::path victim_;
  std::function<void(const fs::path&)> change_;
  // Limits the change to one time, as a later piece of content could also be 12 bytes long.
  bool done_ = false;
};

TEST_F(Payload, InputsThatChangeWhileBeingPackedAreAnError) {
  add("app.dll", test::to_bytes("main"));
  // The name must stay one unit long, or the sink will not recognise the header.
  const auto victim = add("v", test::sample_content(3 << 20, 6)).source;
  const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
      {"ended after", [](const fs::path& p) { fs::resize_file(p, 1000); }},
      {"grew past", [](const fs::path& p) { fs::resize_file(p, (3 << 20) + 10); }},
  };
  for (const auto& [message, change] : changes) {
    SCOPED_TRACE(message);
    // The previous pass left the file at another size. It has to match the listed 3 MiB again, or
    // the writer would fail before the change under test.
    fs::resize_file(victim, 3 << 20);
    // A new sink for each pass, because a used one does not fire again.
    meddling_sink sink(victim, change);
    try {
      write_record_stream(inputs, sink);
      ADD_FAILURE() << "no error";
    } catch (const io_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("changed while packing"), std::string::npos) << e.what();
    }
  }
  // Changed between listing and reading: refused before its size field is written.
  fs::resize_file(victim, 5);
  // This sink changes nothing: the file is already 5 bytes long against 3 MiB in the list.
  meddling_sink quiet(victim, [](const fs::path&) {});
  EXPECT_THROW(write_record_stream(inputs, quiet), io_error);
}

// Record streams shaped by hand, decoded by the reader.
TEST(Reader, FrameLevelCases) {
  const auto stream = test::record_stream({{u"app.dll", "MAIN"}, {u"a\\b.txt", std::string(300000, 'q')}});
  const auto reference = decode(test::container({test::raw_frame(stream)}));
  ASSERT_EQ(reference.records.size(), 2u);

  // The stream split over two frames at awkward bytes (inside a name, inside the size field).
  for (std::size_t cut : {std::size_t{1}, std::size_t{9}, std::size_t{21}, stream.size() - 1}) {
    SCOPED_TRACE(cut);
    const bytes first(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    const bytes second(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
    const auto d = decode(test::container({test::raw_frame(first), test::skippable_frame(5), test::raw_frame(second)}));
    ASSERT_EQ(d.records.size(), 2u);
    EXPECT_EQ(d.records[1].name, u"a\\b.txt");
    EXPECT_EQ(d.records[1].size, 300000u);
    // The skippable frame counts as a frame but adds nothing to the stream.
    EXPECT_EQ(d.summary.frames, 3u);
  }

  // 128 MiB window is accepted, 256 MiB is not.
  EXPECT_EQ(decode(test::container({test::raw_frame(stream, 0x88)})).records.size(), 2u);
  // In zstd's window byte the upper five bits are added to 10 to give the exponent: 0x88 gives 10
  // + 17 = 27, and 0x90 gives 28.
  EXPECT_NE(violation(test::container({test::raw_frame(stream, 0x90)})).find("more than the launcher's limit"),
            std::string::npos);
  EXPECT_NE(violation(test::container({test::raw_frame(stream, 0x48, 7)})).find("needs dictionary 7"),
            std::string::npos);
  // No checksum is allowed, with a warning.
  EXPECT_NE(reference.warnings.at(0).find("no content checksum"), std::string::npos);

  // Trailing bytes after the last frame are harmless once the end marker was read.
  const auto trailing = decode(test::container({test::checksummed_frame(stream), test::to_bytes("garbage!")}));
  EXPECT_EQ(trailing.records.size(), 2u);
  // The count is the length of "garbage!". It appears only in the summary, not as a warning.
  EXPECT_EQ(trailing.summary.trailing_bytes, 8u);
  EXPECT_TRUE(trailing.warnings.empty());
}

TEST(Reader, DamagedDataIsRefusedWithTheFirstViolation) {
  const auto good = test::record_stream({{u"app.dll", "MAIN"}, {u"data.bin", std::string(1000, 'd')}});
  auto bad_checksum = test::container({test::checksummed_frame(good)});
  // The checksum ends the frame, so flipping one bit of the last byte leaves the content intact
  // and makes only the checksum wrong.
  bad_checksum.back() ^= std::byte{1};
  auto cut_stream = good;
  cut_stream.resize(good.size() - 500);  // 498 content bytes and the end marker gone
  const std::u16string long_name(1024, u'n');
  const auto whole_frame = test::checksummed_frame(good);
  // Takes away the 4 checksum bytes and 6 bytes before them, so the input stops before the frame
  // is complete.
  const test::bytes cut_frame(whole_frame.begin(), whole_frame.end() - 10);

  // Each entry has one fault, and its text fixes which check reports it. For the shortened stream,
  // 1000 - 498 leaves the 502 bytes named in the message. A stream of no records has only the end
  // marker, hence no main library.
  const std::pair<bytes, const char*> cases[] = {
      {test::to_bytes("QOX"), "does not start with the header 'QOZ'"},
      {test::to_bytes("QO"), "does not start with the header 'QOZ'"},
      {test::container({test::to_bytes("not zstd at all")}), "are not a zstd frame"},
      {bad_checksum, "does not decode"},
      {test::container({cut_frame}), "ends inside frame 1"},
      {test::container({test::raw_frame(cut_stream)}), "in the content of record 1 'data.bin' after 502 of 1000 bytes"},
      {test::container({test::raw_frame(test::record_stream({{u"app.dll", "x"}}, false))}),
       "ends before its end marker"},
      {test::container({test::raw_frame(test::record_stream({}))}), "no main library"},
      {test::container({test::raw_frame(test::record_stream({{u"app.dll", "x"}, {long_name, "y"}}))}), "record 1 'nnn"},
  };
  for (const auto& [data, message] : cases) {
    SCOPED_TRACE(message);
    // Plain decoding is used, so these checks hold without verification.
    const auto text = violation(data);
    EXPECT_NE(text.find(message), std::string::npos) << text;
  }
  // A 1023-unit name is fine.
  EXPECT_EQ(decode(test::container(
                       {test::raw_frame(test::record_stream({{u"app.dll", "x"}, {std::u16string(1023, u'n'), "y"}}))}))
                .records.size(),
            2u);
}

TEST(Reader, DecodedBytesAfterTheEndMarkerAreAWarning) {
  auto stream = test::record_stream({{u"app.dll", "x"}});
  // This byte lies inside the frame, after the end marker, and is counted apart from bytes that
  // follow the last frame.
  stream.push_back(std::byte{'!'});
  const auto d = decode(test::container({test::raw_frame(stream)}));
  EXPECT_EQ(d.summary.bytes_after_end_marker, 1u);
  // Looks at the last warning, because the frame without a checksum causes one of its own.
  EXPECT_NE(d.warnings.back().find("follow the end marker"), std::string::npos);
}

TEST(Reader, VerifyAppliesTheNameRules) {
  // Turns verification on, so a name that plain decoding lets through gives a refusal text.
  auto verify_message = [](const std::vector<std::pair<std::u16string, std::string>>& records) {
    return violation(test::container({test::checksummed_frame(test::record_stream(records))}), true);
  };
  EXPECT_NE(verify_message({{u"app.dll", "m"}, {u"ok", ""}, {u"a\\..\\b", ""}}).find("record 2 'a\\..\\b'"),
            std::string::npos);
  EXPECT_NE(verify_message({{u"app.dll", "m"}, {u"C:\\x", ""}}).find("drive-qualified"), std::string::npos);
  // The record lib is a file, and lib\x then needs a folder of that name.
  EXPECT_NE(verify_message({{u"app.dll", "m"}, {u"lib", ""}, {u"lib\\x", ""}}).find("as a directory"),
            std::string::npos);
  // Decoding alone does not judge names.
  EXPECT_EQ(
      decode(test::container({test::checksummed_frame(test::record_stream({{u"app.dll", "m"}, {u"a\\..\\b", ""}}))}))
          .records.size(),
      2u);

  // Duplicates in finished data are reported but not refused, unlike when inputs are collected
  // without the option.
  const auto duplicate =
      decode(test::container(
                 {test::checksummed_frame(test::record_stream({{u"app.dll", "m"}, {u"X.txt", "1"}, {u"x.TXT", "2"}}))}),
             true);
  // Exactly one warning is possible only because the frame has a checksum; a raw frame would add a
  // second.
  ASSERT_EQ(duplicate.warnings.size(), 1u);
  EXPECT_NE(duplicate.warnings[0].find("record 2 'x.TXT' has the same name as record 1 'X.txt'"), std::string::npos)
      << duplicate.warnings[0];
}

}  // namespace
}  // namespace torvel
