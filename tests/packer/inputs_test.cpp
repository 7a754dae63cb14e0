// Which files are packed, under which names and in which order; refusals of inputs.
#include <gtest/gtest.h>

#include <filesystem>

#include "packer/errors.h"
#include "packer/inputs.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

namespace fs = std::filesystem;
using test::temp_dir;
using test::write_file;

// Holds what one collection of inputs gave: the records in their final order and the warnings in
// the order they were raised. Tests write small files into a temporary folder, pass them through
// collect, and then compare names, sizes and sources by index. Refusals arrive as exceptions
// instead, and refusal turns them into text.
struct collected {
  std::vector<input_record> records;
  std::vector<std::string> warnings;
};

// Runs collect_records with a main library that has no explicit name. The callback appends to the
// local result by reference. When the call throws, nothing comes back and earlier warnings are
// lost, so refusal tests can look at the message only.
collected collect(const fs::path& main, std::vector<add_spec> adds, bool allow_duplicates = false) {
  collected c;
  c.records = collect_records({main, std::nullopt}, adds, allow_duplicates,
                              [&](const std::string& w) { c.warnings.push_back(w); });
  return c;
}

// Keeps the order of the records, so comparing the result with a list checks the sorting as well
// as the names.
std::vector<std::u16string> names_of(const std::vector<input_record>& records) {
  std::vector<std::u16string> names;
  for (const auto& r : records) names.push_back(r.name);
  return names;
}

// Catches refused_error only, so an exception of an unrelated type still fails the test. The
// fallback text contains none of the fragments the tests search for, so an accepted input fails
// the search and shows up in the output.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const refused_error& e) {
    return e.what();
  }
  return "(not refused)";
}

class Inputs : public ::testing::Test {
 protected:
  // Puts the main library directly in the temporary folder. Tests add subfolders or single files,
  // not that folder itself, which would bring app.dll in a second time.
  void SetUp() override { write_file(dir / "app.dll", "MZ main"); }
  temp_dir dir;
};

TEST_F(Inputs, DirectoryTreeIsNamedRelativeWithBackslashesAndSortedAfterMain) {
  write_file(dir / "dist/zeta.txt", "z");
  write_file(dir / "dist/Alpha/b.bin", "bb");
  write_file(dir / "dist/alpha2/c", "");
  write_file(dir / "dist/sub/deeper/d.dat", "dddd");
  write_file(dir / "extra.cfg", "cfg");
  // The file is given before the folder on purpose: in the result extra.cfg lands between the
  // folder's own files, so the order covers all inputs together and not one argument after the
  // other.
  const auto c = collect(dir / "app.dll", {{dir / "extra.cfg", std::nullopt}, {dir / "dist", std::nullopt}});
  // The expected order tells plain unit order from a case-blind one. 'A' sorts before 'a', so
  // Alpha\b.bin leads; with case ignored, the '2' of alpha2 (0x32) would come before the backslash
  // (0x5C) and swap the two.
  EXPECT_EQ(names_of(c.records), (std::vector<std::u16string>{u"app.dll", u"Alpha\\b.bin", u"alpha2\\c", u"extra.cfg",
                                                              u"sub\\deeper\\d.dat", u"zeta.txt"}));
  EXPECT_EQ(c.records[1].size, 2u);
  EXPECT_EQ(c.records[1].source, dir / "dist/Alpha/b.bin");
  // An empty file still becomes a record, with size 0.
  EXPECT_EQ(c.records[2].size, 0u);
  EXPECT_TRUE(c.warnings.empty());
}

TEST_F(Inputs, ExplicitNamesForFilesAndDirectories) {
  write_file(dir / "data.bin", "x");
  write_file(dir / "tree/a.txt", "a");
  // For a file the explicit name replaces the whole name; for a folder it is a prefix to each
  // relative path, so tree/a.txt becomes docs\en\a.txt. Either separator may be given.
  const auto c = collect(dir / "app.dll", {parse_add_argument((dir / "data.bin").string() + "=res/Data File.bin"),
                                           parse_add_argument((dir / "tree").string() + "=docs\\en")});
  EXPECT_EQ(names_of(c.records), (std::vector<std::u16string>{u"app.dll", u"docs\\en\\a.txt", u"res\\Data File.bin"}));
  // The main library takes an explicit name by the same syntax and stays record 0.
  const auto main_named = collect_records(parse_add_argument((dir / "app.dll").string() + "=bin/App.dll"), {}, false,
                                          [](const std::string&) {});
  EXPECT_EQ(main_named[0].name, u"bin\\App.dll");
}

TEST_F(Inputs, AddArgumentSplitsAtEqualsUnlessThePathExists) {
  // The file must exist before parsing, because its existence is what keeps the '=' in the path.
  write_file(dir / "a=b.txt", "x");
  const auto whole = parse_add_argument((dir / "a=b.txt").string());
  EXPECT_EQ(whole.path, dir / "a=b.txt");
  EXPECT_FALSE(whole.name.has_value());
  // No file has this full name, so the argument is cut at the first '=' and the second one stays
  // in the name. The path a does not exist either, which parsing accepts.
  const auto split = parse_add_argument((dir / "a").string() + "=b=c.txt");
  EXPECT_EQ(split.path, dir / "a");
  EXPECT_EQ(split.name, "b=c.txt");
}

TEST_F(Inputs, DuplicatesAsWindowsSeesThemAreRefused) {
  write_file(dir / "one/Readme.TXT", "first");
  write_file(dir / "two/readme.txt", "second");
  // An empty name makes each folder the root of its files, so both give the same name apart from
  // case. The message must show both spellings and the option that permits this.
  const auto message = refusal([&] { collect(dir / "app.dll", {{dir / "one", {}}, {dir / "two", {}}}); });
  EXPECT_NE(message.find("readme.txt"), std::string::npos) << message;
  EXPECT_NE(message.find("Readme.TXT"), std::string::npos) << message;
  EXPECT_NE(message.find("--allow-duplicates"), std::string::npos) << message;
}

TEST_F(Inputs, AllowedDuplicatesKeepTheLaterInput) {
  write_file(dir / "one/Readme.TXT", "first");
  write_file(dir / "one/other", "o");
  write_file(dir / "two/readme.txt", "second!");
  const auto c = collect(dir / "app.dll", {{dir / "one", {}}, {dir / "two", {}}}, true);
  ASSERT_EQ(c.records.size(), 3u);
  // Spelling, source and size must all come from the later input: 7 bytes for "second!", not 5 for
  // "first". The index depends on it too, since a kept Readme.TXT would sort before other.
  EXPECT_EQ(c.records[2].name, u"readme.txt");
  EXPECT_EQ(c.records[2].source, dir / "two/readme.txt");
  EXPECT_EQ(c.records[2].size, 7u);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_NE(c.warnings[0].find("replaces"), std::string::npos) << c.warnings[0];
}

TEST_F(Inputs, TheMainLibrarysNameIsNeverTaken) {
  write_file(dir / "tree/APP.dll", "not the main library");
  // Allowing duplicates must make no difference here, although APP.dll differs from app.dll only
  // in case.
  for (bool allow : {false, true}) {
    const auto message = refusal([&] { collect(dir / "app.dll", {{dir / "tree", {}}}, allow); });
    EXPECT_NE(message.find("main library's name"), std::string::npos) << message;
  }
}

TEST_F(Inputs, ANameCannotBeBothFileAndDirectory) {
  write_file(dir / "lib", "a file");
  // LIB\x.dll needs a folder where the file lib already stands. The clash is found although the
  // case differs.
  write_file(dir / "tree/LIB/x.dll", "x");
  const auto message = refusal([&] { collect(dir / "app.dll", {{dir / "lib", {}}, {dir / "tree", {}}}); });
  EXPECT_NE(message.find("as a directory"), std::string::npos) << message;
}

TEST_F(Inputs, RefusedInputs) {
  write_file(dir / "tree/ok.txt", "x");
  write_file(dir / "tree/sub/bad.", "x");  // a file name Linux allows and Windows does not
  EXPECT_NE(refusal([&] { collect(dir / "app.dll", {{dir / "tree", {}}}); }).find("sub/bad."), std::string::npos);
  // A missing main library is a refused_error, not an io_error; otherwise refusal would let it
  // through and the test would fail.
  EXPECT_NE(refusal([&] { collect(dir / "missing.dll", {}); }).find("no such file"), std::string::npos);
  EXPECT_NE(refusal([&] { collect(dir / "app.dll", {{dir / "missing", {}}}); }).find("missing"), std::string::npos);
  EXPECT_NE(refusal([&] { collect(dir.path(), {}); }).find("not a regular file"), std::string::npos);
  // Each bad file goes before the next is written, or the refusal could be about the earlier one.
  fs::remove(dir / "tree/sub/bad.");
  write_file(dir / "tree/in\xff.txt", "x");
  EXPECT_NE(refusal([&] {
              collect(dir / "app.dll", {{dir / "tree", {}}});
            }).find("not valid UTF-8"),
            std::string::npos);
  fs::remove(dir / "tree/in\xff.txt");
  // On Linux the backslash is an ordinary character in a file name. Packed as it is, this one file
  // would read as slash inside a folder back.
  write_file(dir / "tree/back\\slash", "x");
  EXPECT_NE(refusal([&] { collect(dir / "app.dll", {{dir / "tree", {}}}); }).find("contains '\\'"), std::string::npos);
}

// Links to files are packed as the files they point to; those inside the added folder (a
// library's versioned names, absolute or relative) silently, those leading out of it with one
// warning that names the first. Links to folders are skipped, said once each.
TEST_F(Inputs, SymbolicLinks) {
  write_file(dir / "outside/secret.txt", "s");
  write_file(dir / "outside/other.txt", "o");
  write_file(dir / "tree/real.txt", "real");
  // Nothing from outside may appear below linked_dir in the names checked later.
  fs::create_directory_symlink(dir / "outside", dir / "tree/linked_dir");
  fs::create_symlink(dir / "tree/real.txt", dir / "tree/alias.txt");
  // A relative target is resolved from the folder that holds the link, here tree.
  fs::create_symlink("real.txt", dir / "tree/relative.txt");
  fs::create_symlink(dir / "outside/secret.txt", dir / "tree/secret_link.txt");
  fs::create_symlink("../outside/other.txt", dir / "tree/up_link.txt");
  const auto c = collect(dir / "app.dll", {{dir / "tree", {}}});
  EXPECT_EQ(names_of(c.records), (std::vector<std::u16string>{u"app.dll", u"alias.txt", u"real.txt", u"relative.txt",
                                                              u"secret_link.txt", u"up_link.txt"}));
  // The size is that of the target: 4 bytes for "real".
  EXPECT_EQ(c.records[1].size, 4u);
  EXPECT_EQ(c.records[4].size, 1u);
  // One warning is for the skipped folder link and one covers both links that lead out;
  // up_link.txt is the "1 more".
  ASSERT_EQ(c.warnings.size(), 2u);
  EXPECT_NE(c.warnings[0].find("linked_dir"), std::string::npos) << c.warnings[0];
  EXPECT_NE(c.warnings[1].find("'" + (dir / "tree/secret_link.txt").string() + "' is a symbolic link to '" +
                               fs::canonical(dir / "outside/secret.txt").string() + "', outside the added folder '" +
                               (dir / "tree").string() + "': the file it points to is packed (1 more links like this)"),
            std::string::npos)
      << c.warnings[1];

  // Added last because a link without a target ends the whole collection, with io_error and not a
  // refusal.
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");
  EXPECT_THROW(collect(dir / "app.dll", {{dir / "tree", {}}}), io_error);
}

TEST_F(Inputs, OneWarningForLongPaths) {
  // With the 100-unit folder and separator assumed by the path length check, these names give 301
  // and 281 units, both above 259. One warning quotes the first and counts the other.
  write_file(dir / "tree" / std::string(200, 'a'), "x");
  write_file(dir / "tree" / std::string(180, 'b'), "x");
  const auto c = collect(dir / "app.dll", {{dir / "tree", {}}});
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_NE(c.warnings[0].find(std::string(200, 'a')), std::string::npos);
  EXPECT_NE(c.warnings[0].find("1 more"), std::string::npos) << c.warnings[0];
}

}  // namespace
}  // namespace torvel
