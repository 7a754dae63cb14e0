// Name rules: which names the packer accepts, and what it says about the others.
#include <gtest/gtest.h>

#include "packer/errors.h"
#include "packer/names.h"
#include "packer/utf.h"

namespace torvel {
namespace {

// Pairs a name with the outcome expected from make_record_name, which turns UTF-8 text into a
// UTF-16 record name or throws. The table below feeds one loop, so a new rule usually needs only
// new entries. Further tests cover the parts a message fragment cannot show: conversion, length,
// folding and path warnings.
struct name_case {
  const char* name;     // UTF-8, as given on the command line ('/' allowed)
  const char* problem;  // fragment of the refusal, or nullptr for a good name
};

// Several names break two rules, and the fragment fixes which one is reported: "a/.." also ends in
// a dot, "\\\\server" also has an empty component, and "c:x" also contains ':'. For device names
// the part before the first dot counts, less trailing spaces, so "nul.tar.gz" and "NUL .txt" are
// refused while "com10" passes. When adding entries, note that a \x escape swallows any hex digits
// that follow it.
const name_case name_cases[] = {
    {"app.dll", nullptr},
    {"lib/sub dir/data.bin", nullptr},
    {"lib\\x.txt", nullptr},
    {"a.b.c", nullptr},
    {".hidden", nullptr},
    {"...x", nullptr},
    {"console.txt", nullptr},  // only the exact device names are reserved
    {"com10", nullptr},
    {"lpt0.txt", nullptr},
    {"nul_", nullptr},
    {"com\xc2\xb9\xc2\xb9", nullptr},  // two superscripts: no device
    {"lpt\xc2\xb4", nullptr},          // an acute accent, not a superscript digit
    {"conin", nullptr},
    {"conout$x", nullptr},
    {"CONERR$", nullptr},
    {"caf\xc3\xa9\\\xe6\x97\xa5\xe6\x9c\xac.txt", nullptr},
    {"emoji\xf0\x9f\x98\x80.txt", nullptr},
    {"", "is empty"},
    {"/abs/file", "starts with a separator"},
    {"\\abs\\file", "starts with a separator"},
    {"\\\\server\\share\\f", "starts with a separator"},
    {"C:\\x\\y", "drive-qualified"},
    {"c:x", "drive-qualified"},
    {"a:b", "drive-qualified"},  // drive A's current directory
    {"ab:c", "contains ':'"},
    {"file.txt:stream", "contains ':'"},
    {"a/./b", "'.' or '..' component"},
    {"../escape", "'.' or '..' component"},
    {"a/..", "'.' or '..' component"},
    {".", "'.' or '..' component"},
    {"a//b", "empty component"},
    {"a\\\\b", "empty component"},
    {"dir/", "ends with a separator"},
    {"dir\\", "ends with a separator"},
    {"name.", "ending in a dot or space"},
    {"dir./f", "ending in a dot or space"},
    {"name ", "ending in a dot or space"},
    {"CON", "reserved device name 'CON'"},
    {"con", "reserved device name"},
    {"sub/Nul.txt", "reserved device name 'Nul.txt'"},
    {"nul.tar.gz", "reserved device name"},
    {"NUL .txt", "reserved device name"},
    {"aux", "reserved device name"},
    {"prn.log", "reserved device name"},
    {"COM1", "reserved device name"},
    {"com9.bin", "reserved device name"},
    {"LPT1", "reserved device name"},
    {"lpt9.x", "reserved device name"},
    {"COM\xc2\xb9", "reserved device name"},           // superscript one
    {"com\xc2\xb2.txt", "reserved device name"},       // superscript two
    {"sub/Com\xc2\xb3 .log", "reserved device name"},  // superscript three
    {"LPT\xc2\xb9", "reserved device name"},
    {"lpt\xc2\xb2.x", "reserved device name"},
    {"LPT\xc2\xb3", "reserved device name"},
    {"CONIN$", "reserved device name"},
    {"conout$.txt", "reserved device name"},
    {"sub/Conin$ .x", "reserved device name"},
    {"a<b", "'<'"},
    {"a>b", "'>'"},
    {"say\"hi\"", "'\"'"},
    {"a|b", "'|'"},
    {"what?", "'?'"},
    {"*.txt", "'*'"},
    {"tab\there", "control character"},
    {"bad\xff.txt", "not valid UTF-8"},
    {"overlong\xc0\xaf", "not valid UTF-8"},
    {"surrogate\xed\xa0\x80", "not valid UTF-8"},
    {"cut\xe6\x97", "not valid UTF-8"},
};

TEST(Names, TableOfGoodAndRefusedNames) {
  for (const auto& c : name_cases) {
    SCOPED_TRACE(c.name);
    // A null fragment marks a good name, so it must be handled before the search below, which
    // needs a real string.
    if (!c.problem) {
      EXPECT_NO_THROW(make_record_name(c.name, "input 'x'"));
      continue;
    }
    try {
      make_record_name(c.name, "input 'x'");
      ADD_FAILURE() << "accepted";
    } catch (const refused_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.problem), std::string::npos) << message;
      // The second argument says where the name came from, and each refusal must repeat it so that
      // the user can find the input.
      EXPECT_NE(message.find("input 'x'"), std::string::npos) << message;
    }
  }
}

TEST(Names, SlashesBecomeBackslashesAndTextBecomesUtf16) {
  EXPECT_EQ(make_record_name("lib/sub\\x.dll", "x"), u"lib\\sub\\x.dll");
  // The first character takes one unit and the second a surrogate pair, so with the separator the
  // result has four units.
  EXPECT_EQ(make_record_name("\xe6\x97\xa5/\xf0\x9f\x98\x80", "x"), u"\u65e5\\\U0001F600");
}

TEST(Names, LengthLimitCountsUtf16Units) {
  // 1023 units is the longest accepted name; the next line goes one over.
  EXPECT_NO_THROW(make_record_name(std::string(1023, 'a'), "x"));
  EXPECT_THROW(make_record_name(std::string(1024, 'a'), "x"), refused_error);
  // 511 characters outside the BMP take 1022 units; one more takes 1024.
  std::string emoji;
  // Each of these characters is 4 bytes in UTF-8 but 2 units in UTF-16. Counting bytes would
  // refuse the 2045-byte name accepted below, and counting characters would accept the
  // 512-character one that must be refused.
  for (int i = 0; i < 511; ++i) emoji += "\xf0\x9f\x98\x80";
  EXPECT_NO_THROW(make_record_name(emoji + "a", "x"));
  EXPECT_THROW(make_record_name(emoji + "\xf0\x9f\x98\x80", "x"), refused_error);
}

// The length is passed explicitly because a string built from the pointer alone would end at the
// zero, leaving just "a".
TEST(Names, ZeroUnitIsRefusedInDecodedNames) { EXPECT_TRUE(name_problem(std::u16string(u"a\0b", 3)).has_value()); }

TEST(Names, FoldingMatchesNamesAsWindowsDoes) {
  // Only letters change in folding; the separator stays, so whole paths can be compared.
  EXPECT_EQ(fold_name(u"Lib\\App.DLL"), fold_name(u"lib\\app.dll"));
  EXPECT_EQ(fold_name(u"\u00c4rger.txt"), fold_name(u"\u00e4rger.txt"));  // Ä, ä
  EXPECT_EQ(fold_name(u"\u0391"), fold_name(u"\u03b1"));                  // Greek alpha
  EXPECT_NE(fold_name(u"a.txt"), fold_name(u"b.txt"));
  // Folding maps unit to unit and cannot turn one letter into two, so these stay different names.
  EXPECT_NE(fold_name(u"stra\u00dfe"), fold_name(u"strasse"));  // no full case folding
  // Units of surrogate pairs are compared as they are.
  EXPECT_NE(fold_name(u"\U00010428"), fold_name(u"\U00010400"));
}

TEST(Names, PathLengthWarnings) {
  // 100 + 1 + 158 = 259 units fit everywhere; one more needs long paths.
  EXPECT_FALSE(path_length_warning(std::u16string(158, u'a')).has_value());
  // One unit more gives 100 + 1 + 159 = 260, the number the message must state.
  const auto classic = path_length_warning(std::u16string(159, u'a'));
  ASSERT_TRUE(classic.has_value());
  EXPECT_NE(classic->find("260 UTF-16 units"), std::string::npos) << *classic;
  EXPECT_NE(classic->find("long paths"), std::string::npos) << *classic;
  // A 3072-unit temporary folder and a 1023-unit name pass the launcher's limit.
  const auto over = path_length_warning(std::u16string(1023, u'a'), 3072);
  ASSERT_TRUE(over.has_value());
  EXPECT_NE(over->find("limit of 4095"), std::string::npos) << *over;
  // 3071 + 1 + 1023 is exactly 4095 and still allowed, so the launcher's limit goes unmentioned. A
  // warning comes all the same, since the path is far beyond 259 units.
  const auto at_limit = path_length_warning(std::u16string(1023, u'a'), 3071);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->find("limit of 4095"), std::string::npos) << *at_limit;
}

TEST(Utf, RoundTripAndReplacement) {
  // Holds one character each of one, two, three and four UTF-8 bytes, so each sequence length goes
  // through both conversions.
  const std::string text = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80";
  EXPECT_EQ(utf16_to_utf8(*utf8_to_utf16(text)), text);
  // A high surrogate without its partner has no UTF-8 form and becomes U+FFFD, the replacement
  // character, instead of an error.
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t{0xD800})), "\xef\xbf\xbd");
  EXPECT_FALSE(utf8_to_utf16("\xf4\x90\x80\x80").has_value());  // above U+10FFFF
}

}  // namespace
}  // namespace torvel
