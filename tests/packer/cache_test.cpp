// The content id of cached executables: SHA-256 against the standard's examples, and what
// torvel-pack --cache writes into the locator, lists and verifies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "packer/pack.h"
#include "packer/sha256.h"
#include "payload/attached_data_format.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

namespace fs = std::filesystem;
using test::run_packer;

std::string digest_of(const std::string& message, std::size_t piece) {
  sha256 hash;
  const auto bytes = test::to_bytes(message);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    hash.update(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
  }
  const auto digest = hash.finish();
  return sha256::hex(digest);
}

// FIPS 180-4's examples (and the empty message), each fed whole and in odd pieces, so that
// the carry between update calls is crossed.
TEST(Sha256, StandardExamples) {
  struct example {
    std::string message;
    const char* digest;
  };
  const example examples[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& e : examples) {
    for (std::size_t piece : {std::size_t{1000001}, std::size_t{1}, std::size_t{63}, std::size_t{65}}) {
      EXPECT_EQ(digest_of(e.message, piece), e.digest) << e.message.size() << " bytes in pieces of " << piece;
    }
  }
  // Every padding case of the last block (55 bytes fit with the length; 56 to 63 need one
  // more block; 64 starts a block), reference digests from Python's hashlib.
  const std::pair<std::size_t, const char*> boundaries[] = {
      {55, "85528b5baff5639cb8e7daca79d085ac29ac0978e873ed7527158616b2b6c379"},
      {56, "f8ce2f8d6990c639668fe404262f35ed72d8bb145ad6bae786af7284447386df"},
      {63, "9b49777003a4143d8c3f4d3002eb631c6bda8b030a3ccc87f8a21d5f61c89e87"},
      {64, "ee8e658590c9a5e119400a774415a01db104de1ee6e2c29ec69aa73ef46544d2"},
      {65, "2b6c3f7f12b1b12fc5409626dc4e5302d8d37082cbeddea7755eac43aba039c8"},
      {119, "c8bc8a6e9626586bb888ad131d44ed2bd37fc608e902904ade3c566c4208e6ca"},
      {120, "77a2d49d72a11e41678c51f8f0cb67f5cb570f30370c3aeffe266a0d1ee43209"},
      {128, "652713bcb795a6978fa84aa8d071d13e9ee581a8e716e8ab18daa49d1e920360"},
  };
  for (const auto& [length, digest] : boundaries) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}}) {
      EXPECT_EQ(digest_of(std::string(length, 'q'), piece), digest) << length << " in pieces of " << piece;
    }
  }
}

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "in/app.dll", test::to_string(test::make_pe({})));
    test::write_file(dir / "in/tree/readme.txt", "hello");
    fs::create_directories(dir / "out");
  }
  std::string in(const char* name) const { return (dir / "in" / name).string(); }
  std::string out(const char* name) const { return (dir / "out" / name).string(); }
  // The locator's fields in a packed file.
  struct locator_fields {
    std::uint64_t flags = 0;
    std::string id_hex, name;
  };
  locator_fields locator_of(const std::string& file) const {
    const auto bytes = test::read_file(file);
    const std::string text = test::to_string(bytes);
    const auto at = text.find(std::string(attached_data_locator_tag, sizeof attached_data_locator_tag));
    EXPECT_NE(at, std::string::npos);
    locator_fields f;
    for (int i = 7; i >= 0; --i) {
      f.flags = f.flags << 8 | std::to_integer<std::uint64_t>(bytes[at + attached_data_locator_flags_offset + i]);
    }
    f.id_hex = sha256::hex(std::span(bytes).subspan(at + attached_data_locator_content_id_offset, 32));
    f.name = text.substr(at + attached_data_locator_cache_name_offset, cache_name_field_bytes);
    f.name = f.name.substr(0, f.name.find('\0'));
    return f;
  }
  test::temp_dir dir;
};

// The id is the SHA-256 of the attached data as written ("QOZ" and the frame), the same
// for the same inputs, another for other content, and the name comes from the output's
// file name unless given.
TEST_F(Cache, LocatorCarriesNameAndContentId) {
  ASSERT_EQ(run_packer({"-o", out("My App.exe"), "--main", in("app.dll"), "--add", in("tree"), "--cache"}).status, 0);
  ASSERT_EQ(run_packer({"-o", out("same.exe"), "--main", in("app.dll"), "--add", in("tree"), "--cache", "--cache-name",
                        "Tool-2.x_y"})
                .status,
            0);
  ASSERT_EQ(
      run_packer({"-o", out("payload.qoz"), "--payload-only", "--main", in("app.dll"), "--add", in("tree")}).status, 0);
  test::write_file(dir / "in/tree/readme.txt", "hello, again");
  ASSERT_EQ(run_packer({"-o", out("other.exe"), "--main", in("app.dll"), "--add", in("tree"), "--cache"}).status, 0);
  ASSERT_EQ(run_packer({"-o", out("plain.exe"), "--main", in("app.dll"), "--add", in("tree")}).status, 0);

  const auto first = locator_of(out("My App.exe"));
  const auto same = locator_of(out("same.exe"));
  const auto other = locator_of(out("other.exe"));
  const auto plain = locator_of(out("plain.exe"));
  EXPECT_EQ(first.flags, locator_flag_cached);
  EXPECT_EQ(first.name, "My_App");
  EXPECT_EQ(same.name, "Tool-2.x_y");
  sha256 hash;
  hash.update(test::read_file(out("payload.qoz")));
  const auto expected = hash.finish();
  EXPECT_EQ(first.id_hex, sha256::hex(expected));
  EXPECT_EQ(same.id_hex, first.id_hex);
  EXPECT_NE(other.id_hex, first.id_hex);
  EXPECT_EQ(plain.flags, 0u);
  EXPECT_EQ(plain.name, "");
  EXPECT_EQ(plain.id_hex, std::string(64, '0'));

  const auto listed = run_packer({"--list", out("My App.exe")});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("cached: %LOCALAPPDATA%\\torvel\\My_App-" + first.id_hex.substr(0, 32)), std::string::npos)
      << listed.out;
  EXPECT_EQ(run_packer({"--list", out("plain.exe")}).out.find("cached"), std::string::npos);
  const auto verified = run_packer({"--verify", out("My App.exe")});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST_F(Cache, NamesFromOutputs) {
  struct name_case {
    const char* output;
    std::string name;
  };
  const name_case cases[] = {
      {"app.exe", "app"},
      {"dir/Tool 2.0.exe", "Tool_2.0"},
      {"\xc3\xa9t\xc3\xa9.exe", "__t__"},  // each byte of a UTF-8 sequence once
      {".exe", ".exe"},                    // a file name that is all extension is its own stem
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_name_from_output(c.output), c.name) << c.output;
  EXPECT_EQ(cache_name_from_output(std::string(100, 'a') + ".exe"), std::string(cache_name_max_length, 'a'));
}

// Refused before anything is written: bad names, --cache-name alone, --cache with
// --payload-only, a record that would take the index's name; and a damaged id is found by
// --verify.
TEST_F(Cache, Refusals) {
  const std::string o = out("app.exe");
  test::write_file(dir / "in/index", "x");
  struct refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const refusal cases[] = {
      {{"--cache", "--cache-name", "a b"}, "refused cache name 'a b'"},
      {{"--cache", "--cache-name", "a/b"}, "refused cache name"},
      {{"--cache", "--cache-name", std::string(64, 'n')}, "1 to 63 characters"},
      {{"--cache-name", "x"}, "--cache-name needs --cache"},
      {{"--cache", "--payload-only"}, "--cache does not apply"},
      {{"--cache", "--add", in("index") + "=.Torvel-Cache"}, "keeps its index under that name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-o", o, "--main", in("app.dll")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_packer(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(o)) << c.message;
  }

  ASSERT_EQ(run_packer({"-o", o, "--main", in("app.dll"), "--cache"}).status, 0);
  auto bytes = test::read_file(o);
  const std::string text = test::to_string(bytes);
  const auto at = text.find(std::string(attached_data_locator_tag, sizeof attached_data_locator_tag));
  bytes[at + attached_data_locator_content_id_offset + 31] ^= std::byte{1};
  test::write_file(dir / "out/damaged.exe", test::to_string(bytes));
  const auto r = run_packer({"--verify", out("damaged.exe")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not the SHA-256 of the attached data"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace torvel
