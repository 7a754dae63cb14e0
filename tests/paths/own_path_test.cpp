// The own executable path in both forms, final-path resolution, the short directory
// form and the bounded copy, on real files.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths/own_path.h"
#include "tests/paths/own_forms.h"
#include "tests/support/files.h"
#include "tests/support/outcomes.h"
#include "tests/support/process.h"

namespace {

std::wstring directory_part(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }
std::wstring last_component(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// The final path as the system gives it, long-path prefix included.
std::wstring system_final_path(const std::wstring& path) {
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    wchar_t out[4096];
    DWORD n = GetFinalPathNameByHandleW(file, out, 4096, 0);
    CloseHandle(file);
    return n == 0 || n >= 4096 ? std::wstring() : std::wstring(out);
}

// Volume and file index: whether two paths name one file.
bool same_file(const std::wstring& a, const std::wstring& b) {
    auto identity = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION* info) {
        HANDLE file =
            CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        bool ok = GetFileInformationByHandle(file, info) != 0;
        CloseHandle(file);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return identity(a, &x) && identity(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

bool make_directory(const std::wstring& path) {
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// A death test runs the test again, set-up included, in a process that never gets to
// the tear-down: that process takes over the folder of the test that started it
// (named in TORVEL_TEST_OWN_PATH_ROOT), so that nothing is left behind.
class OwnPath : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t inherited[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(L"TORVEL_TEST_OWN_PATH_ROOT", inherited, MAX_PATH);
        owner_ = n == 0 || n >= MAX_PATH;
        root_ = owner_ ? make_fresh_directory(L"own_path") : std::wstring(inherited);
        if (owner_) SetEnvironmentVariableW(L"TORVEL_TEST_OWN_PATH_ROOT", root_.c_str());
        long_directory_ = root_ + L"\\A long directory name";
        ASSERT_TRUE(make_directory(long_directory_));
        long_file_ = long_directory_ + L"\\a file with a long name.txt";
        write_file_bytes(long_file_, "x");
        short_directory_ = short_form(long_directory_);
        ASSERT_FALSE(short_directory_.empty());
        // Wine, like NTFS, gives names that are not 8.3 a generated short name.
        ASSERT_NE(last_component(short_directory_), L"A long directory name")
            << "no short names on this volume";
    }
    void TearDown() override {
        if (!owner_) return;
        SetEnvironmentVariableW(L"TORVEL_TEST_OWN_PATH_ROOT", nullptr);
        remove_tree(root_);
    }

    bool owner_ = true;
    std::wstring root_, long_directory_, long_file_, short_directory_;
};

}  // namespace

// This test program's own path: the plain form is the module file name; the resolved
// form names the same file, has no long-path prefix, a directory part that is already
// short, and the long last component. A second request gives the same buffer.
TEST_F(OwnPath, BothFormsOfThisProgram) {
    wchar_t module[4097];
    ASSERT_GT(GetModuleFileNameW(nullptr, module, 4097), 0u);
    const wchar_t* plain = own_executable_path(false);
    EXPECT_STREQ(plain, module);
    EXPECT_EQ(own_executable_path(false), plain);

    const wchar_t* resolved = own_executable_path(true);
    std::wstring text = resolved;
    EXPECT_EQ(own_executable_path(true), resolved);
    EXPECT_NE(text.rfind(L"\\\\?\\", 0), 0u);
    EXPECT_TRUE(same_file(text, module));
    EXPECT_EQ(last_component(text), last_component(module));
    EXPECT_EQ(short_form(directory_part(text)), directory_part(text));
}

// A copy of paths_driver.exe under a long-named directory, with a long file name.
TEST_F(OwnPath, LongDirectoryGivesShortDirectoryAndLongFileName) {
    std::wstring program = long_directory_ + L"\\the paths driver.exe";
    ASSERT_TRUE(CopyFileW(build_artifact(L"bin/paths_driver.exe").c_str(), program.c_str(), FALSE));
    own_forms forms = run_own(program);
    EXPECT_EQ(forms.plain, narrow(program));
    EXPECT_EQ(forms.resolved, narrow(short_form(long_directory_) + L"\\the paths driver.exe"));
    EXPECT_EQ(forms.resolved.find("A long directory name"), std::string::npos);
}

TEST_F(OwnPath, ResolveFinalPath) {
    struct resolve_case {
        const char* what;
        std::wstring path, expected;
    };
    std::wstring missing = root_ + L"\\no such file.txt";
    const std::vector<resolve_case> cases = {
        {"a short directory name becomes the long one",
         short_directory_ + L"\\a file with a long name.txt", long_file_},
        {"a long path is kept", long_file_, long_file_},
        {"an odd spelling is normalised",
         root_ +
             L"\\.\\A long directory name\\..\\A long directory name\\a file with a long name.txt",
         long_file_},
        {"a file that can't be opened is left alone", missing, missing},
    };
    for (const auto& c : cases) {
        wchar_t buffer[4096];
        wcscpy(buffer, c.path.c_str());
        resolve_final_path(buffer, 4096);
        EXPECT_EQ(std::wstring(buffer), c.expected) << c.what;
    }
}

// The system's final path comes with the "\\?\" prefix, and the capacity must hold it
// with its terminator: exactly enough is accepted, one unit less ends the run.
TEST_F(OwnPath, FinalPathThatFitsExactlyIsAccepted) {
    std::wstring final_path = system_final_path(long_file_);
    ASSERT_EQ(final_path.rfind(L"\\\\?\\", 0), 0u) << narrow(final_path);
    std::size_t exact = final_path.size() + 1;

    std::vector<wchar_t> buffer(exact);
    std::wstring start = short_directory_ + L"\\a file with a long name.txt";
    ASSERT_LT(start.size(), exact);
    wcscpy(buffer.data(), start.c_str());
    resolve_final_path(buffer.data(), exact);
    EXPECT_EQ(std::wstring(buffer.data()), final_path.substr(4));

    EXPECT_EXIT(
        {
            wcscpy(buffer.data(), start.c_str());
            resolve_final_path(buffer.data(), exact - 1);
        },
        ended_abnormally, "");
}

TEST_F(OwnPath, ShortenDirectoryPart) {
    struct shorten_case {
        const char* what;
        std::wstring path, expected;
    };
    const std::vector<shorten_case> cases = {
        {"directory shortened, last component kept long",
         long_directory_ + L"\\a file with a long name.txt",
         short_directory_ + L"\\a file with a long name.txt"},
        {"the last component needn't exist", long_directory_ + L"\\not there yet.exe",
         short_directory_ + L"\\not there yet.exe"},
        {"a trailing backslash is kept", long_directory_ + L"\\", short_directory_ + L"\\"},
        {"a directory that doesn't exist has no short form: left whole",
         root_ + L"\\no such directory at all\\file name.exe",
         root_ + L"\\no such directory at all\\file name.exe"},
        {"the drive alone", L"C:\\a long file name.exe", L"C:\\a long file name.exe"},
    };
    for (const auto& c : cases) {
        wchar_t buffer[4096];
        wcscpy(buffer, c.path.c_str());
        shorten_directory_part(buffer, 4096);
        EXPECT_EQ(std::wstring(buffer), c.expected) << c.what;
    }
}

// With no backslash the whole path is the directory part, shortened with nothing
// appended.
TEST_F(OwnPath, PathWithoutBackslashIsShortenedWhole) {
    wchar_t previous[4096];
    ASSERT_GT(GetCurrentDirectoryW(4096, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(root_.c_str()));
    wchar_t buffer[4096] = L"A long directory name";
    shorten_directory_part(buffer, 4096);
    std::wstring relative_short = short_form(L"A long directory name");
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(std::wstring(buffer), last_component(short_directory_));
    EXPECT_EQ(std::wstring(buffer), relative_short);
}

// The short directory, a backslash and the last component must fit with the
// terminator. A short name can be longer than the name itself ("a b"), so the path
// grows: exactly enough room is accepted, one unit less ends the run.
TEST_F(OwnPath, ShortenedPathThatFitsExactlyIsAccepted) {
    ASSERT_TRUE(make_directory(root_ + L"\\a b"));
    wchar_t previous[4096];
    ASSERT_GT(GetCurrentDirectoryW(4096, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(root_.c_str()));
    std::wstring expected = short_form(L"a b") + L"\\f.exe";
    ASSERT_GT(expected.size(), wcslen(L"a b\\f.exe")) << narrow(expected);

    std::vector<wchar_t> buffer(expected.size() + 1);
    wcscpy(buffer.data(), L"a b\\f.exe");
    shorten_directory_part(buffer.data(), buffer.size());
    EXPECT_EQ(std::wstring(buffer.data()), expected);

    EXPECT_EXIT(
        {
            wcscpy(buffer.data(), L"a b\\f.exe");
            shorten_directory_part(buffer.data(), buffer.size() - 1);
        },
        ended_abnormally, "");
    SetCurrentDirectoryW(previous);
}

TEST(BoundedCopy, ExactFitAcceptedOneMoreEndsAbnormally) {
    wchar_t buffer[8];
    copy_bounded(buffer, L"1234567", 8);
    EXPECT_STREQ(buffer, L"1234567");
    EXPECT_EXIT(copy_bounded(buffer, L"12345678", 8), ended_abnormally, "");

    wcscpy(buffer, L"abc");
    append_bounded(buffer, L"defg", 8);
    EXPECT_STREQ(buffer, L"abcdefg");
    wcscpy(buffer, L"abc");
    EXPECT_EXIT(append_bounded(buffer, L"defgh", 8), ended_abnormally, "");
    wcscpy(buffer, L"abcdef");
    append_char_bounded(buffer, L'g', 8);
    EXPECT_STREQ(buffer, L"abcdefg");
    EXPECT_EXIT(append_char_bounded(buffer, L'h', 8), ended_abnormally, "");
}
