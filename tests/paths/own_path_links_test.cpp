// One copy of paths_driver.exe reached through its real folder, a symbolic link and a
// mapped drive letter resolves to one text. links.sh makes the links and runs this
// program: TORVEL_TEST_LINK_ROOT holds "real folder\paths_driver.exe" and "link", a
// link to "real folder"; TORVEL_TEST_DRIVE is a drive letter mapped to "real folder".
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/paths/own_forms.h"
#include "tests/support/process.h"

namespace {

std::wstring variable(const wchar_t* name) {
    wchar_t value[4096];
    DWORD n = GetEnvironmentVariableW(name, value, 4096);
    return n == 0 || n >= 4096 ? std::wstring() : std::wstring(value);
}

class OwnPathLinks : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = variable(L"TORVEL_TEST_LINK_ROOT");
        ASSERT_FALSE(root_.empty()) << "run through links.sh";
        real_ = root_ + L"\\real folder\\paths_driver.exe";
        link_ = root_ + L"\\link\\paths_driver.exe";
    }
    std::wstring root_, real_, link_;
};

}  // namespace

TEST_F(OwnPathLinks, SymbolicLinkResolvesToItsTarget) {
    own_forms real = run_own(real_);
    own_forms link = run_own(link_);
    EXPECT_EQ(real.plain, narrow(real_));
    EXPECT_EQ(link.plain, narrow(link_));
    EXPECT_EQ(real.resolved, narrow(short_form(root_ + L"\\real folder") + L"\\paths_driver.exe"));
    EXPECT_EQ(link.resolved, real.resolved);
}

// The drive's root holds the executable: its directory part is the drive alone.
TEST_F(OwnPathLinks, DriveLetterResolvesLikeTheRealPath) {
    std::wstring drive = variable(L"TORVEL_TEST_DRIVE");
    ASSERT_EQ(drive.size(), 1u) << "run through links.sh";
    std::wstring through_drive = drive + L":\\paths_driver.exe";
    own_forms mapped = run_own(through_drive);
    own_forms real = run_own(real_);
    own_forms link = run_own(link_);
    EXPECT_EQ(mapped.plain, narrow(through_drive));
    EXPECT_EQ(real.plain, narrow(real_));
    EXPECT_FALSE(mapped.resolved.empty());
    EXPECT_EQ(real.resolved, mapped.resolved);
    EXPECT_EQ(link.resolved, mapped.resolved);
}
