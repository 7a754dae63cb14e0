// The main library check: a PE32+ x86-64 DLL that exports run_code.
#include <gtest/gtest.h>

#include "packer/errors.h"
#include "packer/pe_check.h"
#include "tests/packer/test_support.h"

namespace torvel {
namespace {

using test::make_pe;
using test::pe_spec;

struct pe_case {
  const char* what;
  pe_spec spec;
  const char* problem;  // nullptr: accepted
};

TEST(PeCheck, HandMadeImages) {
  const pe_case cases[] = {
      {"64-bit DLL exporting run_code", {}, nullptr},
      {"run_code among other exports", {.exports = {"alpha", "run_code", "zeta"}}, nullptr},
      {"32-bit image", {.pe32_plus = false, .machine = 0x14C}, "32-bit (PE32)"},
      {"PE32+ for ARM64", {.machine = 0xAA64}, "machine 0xaa64"},
      {"executable", {.dll = false}, "executable, not a DLL"},
      {"no export table", {.exports = {}}, "does not export 'run_code'"},
      {"other exports only", {.exports = {"run_code2", "Run_Code"}}, "does not export 'run_code'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto problem = main_library_problem(make_pe(c.spec));
    if (!c.problem) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

TEST(PeCheck, NotPeFilesAndDamage) {
  EXPECT_NE(main_library_problem(test::to_bytes("#!/bin/sh\necho hi\n"))->find("not a Windows PE file"),
            std::string::npos);
  auto image = make_pe({});
  EXPECT_TRUE(main_library_problem(std::span(image).first(200)).has_value());  // cut inside the headers
  image[0x3C] = std::byte{0xF0};                                               // PE header offset beyond the file
  image[0x3D] = std::byte{0xFF};
  EXPECT_NE(main_library_problem(image)->find("no PE header"), std::string::npos);
}

TEST(PeCheck, FileRefusalNamesTheFile) {
  test::temp_dir dir;
  test::write_file(dir / "lib.dll", test::to_string(make_pe({.dll = false})));
  try {
    check_main_library(dir / "lib.dll");
    ADD_FAILURE() << "accepted";
  } catch (const refused_error& e) {
    EXPECT_NE(std::string(e.what()).find("lib.dll"), std::string::npos) << e.what();
  }
}

// DLLs and an executable built by the MinGW-w64 cross compiler.
TEST(PeCheck, RealMingwImages) {
#ifdef TORVEL_TEST_MINGW_DIR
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
