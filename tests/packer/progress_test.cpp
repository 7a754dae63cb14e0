// torvel-pack --progress, --splash and --progress-closed-by-app: the splash picture's checks,
// the locator's flags and the progress resource (payload/attached_data_format.h).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "packer/pe_image.h"
#include "packer/resources.h"
#include "payload/attached_data_format.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

namespace fs = std::filesystem;
using test::run_packer;

// PNG stores its integers with the highest byte first: 320 becomes 00 00 01 40.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xFF);
}
// Lowest byte first, as BMP headers and the progress resource have it. A count above 8 pads with
// zeros, which bmp() uses to write 16 zero bytes in one call.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v = i < 8 ? v >> 8 : 0) out += static_cast<char>(v & 0xFF);
}
// The length field counts the data alone, not the type or the CRC, so a chunk takes 12 bytes more
// than its data.
std::string chunk(const char* type, const std::string& data) {
  std::string out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out += std::string(type, 4) + data;
  put_be32(out, 0);  // the CRC, which the packer leaves to the system's decoder
  return out;
}
std::string ihdr(std::uint32_t width, std::uint32_t height) {
  std::string data;
  put_be32(data, width);
  put_be32(data, height);
  // Bit depth 8 and colour type 2 (RGB), then three zeros. The explicit length keeps those zeros,
  // which would otherwise end the string; with the two sizes the data has the required 13 bytes.
  data += std::string("\x08\x02\x00\x00\x00", 5);
  return chunk("IHDR", data);
}
// The fixed eight bytes at the start of a PNG file. Rows below put them together with chunks by
// hand to build broken files.
const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
std::string png(std::uint32_t width, std::uint32_t height) {
  // The image data is not a valid compressed stream. The packer still has to accept the picture,
  // since its checks cover the chunks and the size and leave decoding to the system.
  return png_signature + ihdr(width, height) + chunk("IDAT", "xyz") + chunk("IEND", "");
}
// A 24-bit BMP; rows_bytes overrides the pixel bytes written.
std::string bmp(std::int32_t width, std::int32_t height, std::uint16_t planes = 1, std::int64_t rows_bytes = -1) {
  // BMP rows are padded to a multiple of 4 bytes: 33 pixels are 99 bytes and take 100, 10 pixels
  // are 30 and take 32.
  const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 3 + 3) / 4 * 4;
  // A negative height counts by its absolute value, so 33 by -7 gives 700 bytes. With rows_bytes
  // the headers still promise the full picture while the file holds fewer bytes.
  const std::uint64_t rows = rows_bytes >= 0 ? static_cast<std::uint64_t>(rows_bytes)
                                             : std::uint64_t{stride} * static_cast<std::uint32_t>(std::abs(height));
  std::string out = "BM";
  // 54 is the 14-byte file header plus the 40-byte info header; it is also the offset of the
  // pixels, written two fields later.
  put_le(out, 54 + rows, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(width), 4);
  // The cast keeps the bit pattern, so a negative height, which means rows stored from the top
  // down, is written as such.
  put_le(out, static_cast<std::uint32_t>(height), 4);
  put_le(out, planes, 2);
  put_le(out, 24, 2);
  put_le(out, 0, 4);
  put_le(out, rows, 4);
  put_le(out, 0, 16);
  return out + std::string(rows, '\x7f');
}

// Gives every test a main library and a data file of known size, with inputs and outputs in
// separate folders.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "in/app.dll", test::to_string(test::make_pe({})));
    // The 70000 bytes return in the expected totals below, so both places have to change together.
    test::write_file(dir / "in/data.bin", std::string(70000, 'd'));
    fs::create_directories(dir / "out");
  }
  std::string in(const char* name) const { return (dir / "in" / name).string(); }
  std::string out(const char* name) const { return (dir / "out" / name).string(); }
  // The executable's progress resource, or empty.
  std::string progress_resource_of(const std::string& exe) const {
    const auto file = test::read_file(exe);
    std::string why;
    const auto image = parse_pe(file, why);
    if (!image) return {};
    // The resource is matched by type and name together. A file that cannot be parsed also gives
    // the empty string, so a test that expects a resource fails on it.
    for (const auto& entry : read_resources(file, *image, "the output")) {
      if (entry.type == progress_resource_type && entry.name == progress_resource_name) {
        return test::to_string(entry.data);
      }
    }
    return {};
  }
  test::temp_dir dir;
};

// A picture that is not a PNG or BMP the system could show is refused before anything is
// written, naming the file and the rule.
TEST_F(Progress, BadSplashPicturesAreRefused) {
  // Most rows break one rule and sit close to its edge: 1281 and 801 pixels are one over the
  // limits, and a height of -801 must be measured as 801. cut.png keeps 12 of the IHDR chunk's 25
  // bytes, short_rows.bmp has 100 of its 320 pixel bytes, and cut.bmp ends at byte 40 of its 54
  // header bytes.
  const struct {
    const char* name;
    std::string content;
    const char* why;
  } cases[] = {
      {"text.png", "not a picture", "neither a PNG nor a BMP file"},
      {"empty.png", "", "neither a PNG nor a BMP file"},
      {"cut.png", png_signature + ihdr(10, 10).substr(0, 12), "a PNG chunk runs past the file's end"},
      {"no_end.png", png_signature + ihdr(10, 10) + chunk("IDAT", "x"), "a PNG chunk is cut short before IEND"},
      {"idat_first.png", png_signature + chunk("IDAT", "x") + ihdr(10, 10) + chunk("IEND", ""),
       "a PNG's first chunk must be its 13-byte IHDR"},
      {"no_idat.png", png_signature + ihdr(10, 10) + chunk("IEND", ""), "a PNG without image data"},
      {"wide.png", png(1281, 10), "it is 1281x10 pixels; a splash is 1x1 to 1280x800"},
      {"empty_size.png", png(0, 10), "it is 0x10 pixels"},
      {"planes.bmp", bmp(10, 10, 3), "a BMP with other than one plane"},
      {"short_rows.bmp", bmp(10, 10, 1, 100), "a BMP whose pixel rows run past the file's end"},
      {"tall.bmp", bmp(10, -801), "it is 10x801 pixels; a splash is 1x1 to 1280x800"},
      {"cut.bmp", bmp(10, 10).substr(0, 40), "a BMP cut short in its headers"},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "in" / c.name, c.content);
    const std::string o = out("app.exe");
    const auto r = run_packer({"-o", o, "--main", in("app.dll"), "--splash", in(c.name)});
    EXPECT_EQ(r.status, 1) << c.name;
    // The message must name the picture's path as given, followed directly by the rule it breaks.
    EXPECT_NE(r.err.find("refused splash '" + in(c.name) + "': " + c.why), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(o)) << c.name;
  }
  const auto missing = run_packer({"-o", out("app.exe"), "--main", in("app.dll"), "--splash", in("none.png")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
}

// --progress marks the locator (with the error dialog), and the resource holds the records'
// total size and number and the picture as given; --list shows them. --splash and --progress-closed-by-app imply
// --progress.
TEST_F(Progress, ProgressIsMarkedWithTheTotalAndThePicture) {
  // The total counts the records' contents alone; their names and the size fields around them are
  // not part of it.
  const std::uint64_t total = fs::file_size(in("app.dll")) + 70000;
  const struct {
    std::vector<std::string> options;
    std::string picture;
    std::uint32_t format, width, height;
    const char* listed;
    std::string splash_listed;  // empty: no splash line
  } cases[] = {
      {{"--progress"}, "", splash_format_none, 0, 0, "progress: a window while unpacking\n"},
      {{"--splash", in("s.png")},
       png(320, 120),
       splash_format_png,
       320,
       120,
       "progress: a window while unpacking\n",
       "splash: PNG, 320x120 pixels, " + std::to_string(png(320, 120).size()) + " bytes\n"},
      {{"--splash", in("s.bmp")},
       bmp(33, -7),
       splash_format_bmp,
       33,
       7,
       "progress: a window while unpacking\n",
       "splash: BMP, 33x7 pixels, " + std::to_string(bmp(33, -7).size()) + " bytes\n"},
      {{"--progress-closed-by-app"},
       "",
       splash_format_none,
       0,
       0,
       "progress: a window while unpacking, closed by the application\n"},
  };
  for (const auto& c : cases) {
    // In the rows with a picture the second option is the path given to --splash, so the picture
    // is written where the packer will look for it.
    if (!c.picture.empty()) test::write_file(c.options[1], c.picture);
    const std::string o = out("app.exe");
    std::vector<std::string> args = {"-o", o, "--main", in("app.dll"), "--add", in("data.bin")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(run_packer(args).status, 0) << c.options[0];
    const std::string listed = run_packer({"--list", o}).out;
    EXPECT_NE(listed.find(c.listed), std::string::npos) << listed;
    // None of the rows asks for the message box, so it has to follow from showing progress.
    EXPECT_NE(listed.find("fatal reports: also in a message box\n"), std::string::npos) << listed;
    if (c.splash_listed.empty()) {
      EXPECT_EQ(listed.find("splash:"), std::string::npos) << listed;
    } else {
      EXPECT_NE(listed.find(c.splash_listed), std::string::npos) << listed;
    }
    // The expected resource is built byte by byte and compared whole: tag, total, format, width,
    // height, number of records, then the picture unchanged. A field added to or moved in the
    // format has to be changed here too.
    std::string expected(progress_resource_tag, sizeof progress_resource_tag);
    put_le(expected, total, 8);
    put_le(expected, c.format, 4);
    put_le(expected, c.width, 4);
    put_le(expected, c.height, 4);
    put_le(expected, 2, 4);  // the records: the file counts too
    EXPECT_EQ(progress_resource_of(o), expected + c.picture) << c.options[0];
  }
  // Without the option: no flag, no resource.
  ASSERT_EQ(run_packer({"-o", out("plain.exe"), "--main", in("app.dll")}).status, 0);
  EXPECT_EQ(run_packer({"--list", out("plain.exe")}).out.find("progress:"), std::string::npos);
  EXPECT_EQ(progress_resource_of(out("plain.exe")), "");
}

// Attached data taken as it is is decoded once for its total; --payload-only writes no
// executable to show progress.
TEST_F(Progress, AttachedDataIsCountedAndPayloadOnlyRefused) {
  // The payload is made from the same two files first, so the total expected after attaching it is
  // known.
  ASSERT_EQ(run_packer({"-o", out("a.qoz"), "--payload-only", "--main", in("app.dll"), "--add", in("data.bin")}).status,
            0);
  ASSERT_EQ(run_packer({"-o", out("app.exe"), "--attach-payload", out("a.qoz"), "--progress"}).status, 0);
  const std::string resource = progress_resource_of(out("app.exe"));
  // Checked before the copies below, which read up to byte 32 of the resource.
  ASSERT_GE(resource.size(), progress_resource_header_bytes);
  std::uint64_t counted = 0;
  // The total follows the 8-byte tag. The number of records is at 28, after the tag, the total and
  // three 4-byte fields (8 + 8 + 12). Copying straight into an integer gives the right value on a
  // little-endian host.
  std::memcpy(&counted, resource.data() + 8, 8);
  EXPECT_EQ(counted, fs::file_size(in("app.dll")) + 70000);
  std::uint32_t records = 0;
  std::memcpy(&records, resource.data() + 28, 4);
  EXPECT_EQ(records, 2u);
  // A new output name, and the same options that worked for an executable apart from
  // --payload-only, so the refusal comes from that combination.
  const auto r = run_packer({"-o", out("b.qoz"), "--payload-only", "--main", in("app.dll"), "--progress"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--progress, --splash and --progress-closed-by-app do not apply"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace torvel
