// The main library check: a PE32+ x86-64 DLL that exports run_code.
#include <gtest/gtest.h>

#include <functional>

#include "packer/errors.h"
#include "packer/pe_check.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

using test::make_pe;
using test::pe_spec;

// The problem text is looked for as a substring of the returned message, so a row lists just the
// words that tell one refusal from another.
struct pe_case {
  const char* what;
  pe_spec spec;
  const char* problem;  // nullptr: accepted
};

TEST(PeCheck, HandMadeImages) {
  // A row changes the few fields it names and keeps the spec's defaults for the rest. The 32-bit
  // row sets both the optional header's format and the machine, while the ARM64 row keeps PE32+ so
  // that the machine alone is at fault.
  const pe_case cases[] = {
      {"64-bit DLL exporting run_code", {}, nullptr},
      {"run_code among other exports", {.exports = {"alpha", "run_code", "zeta"}}, nullptr},
      {"32-bit image", {.pe32_plus = false, .machine = 0x14C}, "32-bit (PE32)"},
      {"PE32+ for ARM64", {.machine = 0xAA64}, "machine 0xaa64"},
      {"executable", {.dll = false}, "executable, not a DLL"},
      {"no export table", {.exports = {}}, "does not export 'run_code'"},
      {"other exports only", {.exports = {"run_code2", "Run_Code"}}, "does not export 'run_code'"},
      {"run_code as a GCC C++ name",
       {.exports = {"_Z8run_codeiPPwPKw"}},
       "only '_Z8run_codeiPPwPKw': exported as a C++ name? declare it extern \"C\""},
      {"run_code in a namespace", {.exports = {"_ZN3app8run_codeEiPPwPKw"}}, "declare it extern \"C\""},
      {"run_code as an MSVC C++ name", {.exports = {"?run_code@@YAHHPEAPEA_WPEB_W@Z"}}, "declare it extern \"C\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty optional means the image is accepted; otherwise it holds the reason for the
    // refusal.
    const auto problem = main_library_problem(make_pe(c.spec));
    if (!c.problem) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      // ASSERT ends the test here, because the next line dereferences the optional.
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

TEST(PeCheck, NotPeFilesAndDamage) {
  EXPECT_NE(main_library_problem(test::to_bytes("#!/bin/sh\necho hi\n"))->find("not a Windows PE file"),
            std::string::npos);
  auto image = make_pe({});
  // The optional header runs from byte 88 to byte 328 (0x58 + 240), so 200 bytes end in the middle
  // of it.
  EXPECT_TRUE(main_library_problem(std::span(image).first(200)).has_value());  // cut inside the headers
  // The offset is little-endian and its two upper bytes stay zero, so F0 FF reads as 0xFFF0 =
  // 65520, far beyond this small image.
  image[0x3C] = std::byte{0xF0};                                               // PE header offset beyond the file
  image[0x3D] = std::byte{0xFF};
  EXPECT_NE(main_library_problem(image)->find("no PE header"), std::string::npos);
}

TEST(PeCheck, OnlyCppNamesOfRunCodeGetTheHint) {
  // In the GCC form the number is the length of the name after it, so 8 must be followed by
  // exactly run_code. In a nested name (_ZN...E) the last part counts.
  for (const char* name : {"_Z8run_codev", "_ZN2ns8run_codeEv", "?run_code@@YAHXZ"}) {
    EXPECT_TRUE(is_cpp_name_of_run_code(name)) << name;
  }
  // Near misses: 9 and 10 take in xrun_code and a8run_code, which are other functions; in the
  // nested name run_code is the scope and foo the function; _Z8run_cod promises 8 characters and
  // has 7; the twenty-digit length does not fit in 64 bits, so reading it must not wrap to a
  // plausible value.
  for (const char* name : {"run_code", "_Z9xrun_codev", "_Z10a8run_codev", "_ZN8run_code3fooEv", "_Z8run_cod",
                           "_Z99999999999999999999run_code", "?run_codes@@YAHXZ"}) {
    EXPECT_FALSE(is_cpp_name_of_run_code(name)) << name;
  }
}

// Header fields that point past the data are refused by parse_pe, before any other read.
TEST(PeCheck, HeaderFieldsAreCheckedAgainstTheFile) {
  // 0x40 plus the 4-byte signature and the 20-byte file header gives 0x58.
  const std::uint64_t optional = 0x58;  // make_pe: PE header at 0x40, export data at 0x200
  auto put32 = [](test::bytes& image, std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [](test::bytes& image, std::uint64_t at, std::uint16_t v) {
    image[at] = static_cast<std::byte>(v & 0xFF);
    image[at + 1] = static_cast<std::byte>(v >> 8);
  };
  // One row damages one header field of an otherwise accepted image, so the message can be traced
  // to that field.
  struct damage {
    const char* what;
    std::function<void(test::bytes&)> apply;
    const char* problem;
  };
  // The directory row is one past the limit: 112 fixed bytes and 17 directories of 8 make 248,
  // while 16 fill the 240 bytes exactly. The section row claims 65535 headers of 40 bytes, about
  // 2.6 MB.
  const damage cases[] = {
      {"SizeOfHeaders past the end", [&](test::bytes& i) { put32(i, optional + 60, 0x7FFFFFFF); },
       "SizeOfHeaders (2147483647) lies past the end of the file"},
      {"more directories than the optional header holds", [&](test::bytes& i) { put32(i, optional + 108, 17); },
       "NumberOfRvaAndSizes (17) does not fit in SizeOfOptionalHeader (240 bytes)"},
      {"optional header too short for its fields", [&](test::bytes& i) { put16(i, 0x54, 100); },
       "truncated optional header (100 bytes)"},
      {"section table past the end", [&](test::bytes& i) { put16(i, 0x46, 0xFFFF); }, "truncated section table"},
      // 0x40000001 names of 4 bytes wrap to 4 bytes in 32 bits.
      {"export name count * 4 wraps", [&](test::bytes& i) { put32(i, 0x200 + 24, 0x40000001); },
       "export name table outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh image for each row keeps one row's damage out of the next.
    auto image = make_pe({});
    c.apply(image);
    const auto problem = main_library_problem(image);
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
  }
}

TEST(PeCheck, FileRefusalNamesTheFile) {
  test::temp_dir dir;
  // The name ends in .dll but the header says executable, so the refusal has to come from the
  // content. main_library_problem sees bytes alone; the path can enter the message in
  // check_main_library, which is what this test looks for.
  test::write_file(dir / "lib.dll", test::to_string(make_pe({.dll = false})));
  try {
    check_main_library(dir / "lib.dll");
    // Reached when nothing was thrown; without it an accepted file would let the test pass
    // silently.
    ADD_FAILURE() << "accepted";
  } catch (const refused_error& e) {
    EXPECT_NE(std::string(e.what()).find("lib.dll"), std::string::npos) << e.what();
  }
}

// DLLs and an executable built by the MinGW-w64 cross compiler.
TEST(PeCheck, RealMingwImages) {
#ifdef TORVEL_TEST_MINGW_DIR
  // The build defines the macro as the folder of the compiled images; without it the test is
  // reported as skipped, not passed.
  const std::filesystem::path dir = TORVEL_TEST_MINGW_DIR;
  EXPECT_NO_THROW(check_main_library(dir / "with_run_code.dll"));
  for (const auto& [file, problem] : {std::pair{"without_run_code.dll", "does not export 'run_code'"},
                                      std::pair{"program.exe", "executable, not a DLL"}}) {
    try {
      check_main_library(dir / file);
      ADD_FAILURE() << file << " accepted";
    } catch (const refused_error& e) {
      EXPECT_NE(std::string(e.what()).find(problem), std::string::npos) << e.what();
    }
  }
#else
  GTEST_SKIP() << "no MinGW-w64 cross compiler";
#endif
}

}  // namespace
}  // namespace torvel
