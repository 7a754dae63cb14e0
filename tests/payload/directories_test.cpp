// Directory creation called directly: which paths lead to a call of the system and
// which are answered without one, seen through what a call would have left, refused or
// set as the last error. A drive designator and the directories in the cache get no call
// (a call would fail, make again what was removed, or report the folder as existing); a
// bare name implies no directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <aclapi.h>

#include <string>
#include <vector>

#include "base/bounded.h"
#include "payload/directories.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

// Runs body with a fresh current directory, and puts the old one back.
template <typename Body>
void in_fresh_current_directory(const std::wstring& label, Body body) {
    wchar_t previous[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    std::wstring fresh = make_fresh_directory(label);
    ASSERT_TRUE(SetCurrentDirectoryW(fresh.c_str()));
    body(fresh);
    SetCurrentDirectoryW(previous);
    remove_tree(fresh);
}

}  // namespace

TEST(DirectoryCreation, DriveDesignatorIsTakenToExistWithoutACall) {
    std::wstring drive = unused_drive();
    if (drive.empty()) GTEST_SKIP() << "no unused drive letter";
    ASSERT_FALSE(CreateDirectoryW(drive.c_str(), nullptr))
        << "a call for " << narrow(drive) << " fails";
    EXPECT_TRUE(create_directory(drive.c_str()));
    // The climb ends there; the level below is then made with a call, which fails.
    EXPECT_FALSE(create_parent_directories((drive + L"\\a\\file.txt").c_str()));
}

TEST(DirectoryCreation, BareNameImpliesNoDirectory) {
    in_fresh_current_directory(L"directories_bare", [](const std::wstring& here) {
        EXPECT_TRUE(create_parent_directories(L"file.txt"));
        EXPECT_TRUE(list_directory(here).empty());
        // One level of a relative name: that one directory, in the current directory.
        EXPECT_TRUE(create_parent_directories(L"sub\\file.txt"));
        EXPECT_EQ(list_directory(here), (std::map<std::wstring, bool>{{L"sub", true}}));
    });
}

// Made once, the directory is known: removed behind the cache's back, it is not made
// again, and a file below it then can't be placed.
TEST(DirectoryCreation, OneCallPerDirectory) {
    std::wstring root = make_fresh_directory(L"directories_once");
    const std::wstring made = root + L"\\made";
    ASSERT_TRUE(create_directory(made.c_str()));
    ASSERT_TRUE(directory_exists(made));
    ASSERT_TRUE(RemoveDirectoryW(made.c_str()));
    EXPECT_TRUE(create_directory(made.c_str()));
    EXPECT_FALSE(directory_exists(made)) << "made a second time";
    EXPECT_FALSE(create_parent_directories((made + L"\\below\\file.txt").c_str()));
    EXPECT_FALSE(directory_exists(made));

    // A directory that someone else made is refused, and nothing is made inside it; so
    // is a folder of this run's below it, once the climb meets the foreign one.
    const std::wstring found = root + L"\\found";
    ASSERT_TRUE(CreateDirectoryW(found.c_str(), nullptr));
    EXPECT_FALSE(create_directory(found.c_str()));
    EXPECT_FALSE(create_parent_directories((found + L"\\below\\file.txt").c_str()));
    EXPECT_FALSE(directory_exists(found + L"\\below")) << "made inside a foreign folder";

    // Each missing level of a deep path below a folder of the run's own is made once,
    // topmost first.
    const std::wstring own = root + L"\\own";
    ASSERT_TRUE(create_private_directory(own.c_str()));
    const std::wstring deep = own + L"\\a\\b\\c";
    EXPECT_TRUE(create_parent_directories((deep + L"\\file.txt").c_str()));
    EXPECT_TRUE(directory_exists(deep));
    remove_tree(root);
}

// The cache answers for a directory whatever the case it is asked in, as the file system
// compares names (letters beyond ASCII too), and for every directory made, past the sizes its
// lookup grows through: each is removed behind the cache's back and asked for again, and none
// is made a second time.
TEST(DirectoryCreation, KnownInAnyCaseAndInAnyNumber) {
    std::wstring root = make_fresh_directory(L"directories_known");
    struct spelling {
        const wchar_t* made;
        const wchar_t* asked;
    };
    const spelling spellings[] = {
        {L"Mixed_Case", L"mIXED_cASE"},
        {L"\u00c4rger_\u03a3", L"\u00e4RGER_\u03c3"},  // the same letters, the other case
    };
    for (const spelling& name : spellings) {
        const std::wstring made = root + L"\\" + name.made;
        ASSERT_TRUE(create_directory(made.c_str()));
        ASSERT_TRUE(RemoveDirectoryW(made.c_str()));
        const std::wstring asked = root + L"\\" + name.asked;
        EXPECT_TRUE(create_directory(asked.c_str())) << narrow(asked);
        EXPECT_FALSE(directory_exists(asked)) << "made a second time: " << narrow(asked);
    }
    const int count = 5000;
    for (int i = 0; i < count; ++i) {
        const std::wstring made = root + L"\\many_" + std::to_wstring(i);
        ASSERT_TRUE(create_directory(made.c_str())) << narrow(made);
        ASSERT_TRUE(RemoveDirectoryW(made.c_str()));
    }
    for (int i = 0; i < count; ++i) {
        const std::wstring made = root + L"\\MANY_" + std::to_wstring(i);
        EXPECT_TRUE(create_directory(made.c_str())) << narrow(made);
        ASSERT_FALSE(directory_exists(made)) << "made a second time: " << narrow(made);
    }
    remove_tree(root);
}

// The run's folder: made new (a name that is taken, folder or file, is refused), with an
// access list of its own that grants the current user and SYSTEM full access, nothing
// inherited from the folder above, and passes itself on to what is made below it.
TEST(DirectoryCreation, PrivateDirectoryIsNewAndTheUsersOnly) {
    std::wstring root = make_fresh_directory(L"directories_private");
    const std::wstring taken = root + L"\\taken";
    ASSERT_TRUE(CreateDirectoryW(taken.c_str(), nullptr));
    EXPECT_FALSE(create_private_directory(taken.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char user_bytes[256];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user_bytes, sizeof user_bytes, &length));
    CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER*>(user_bytes)->User.Sid;
    unsigned char system_bytes[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system_bytes;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system_bytes, &system_size));

    // The folder itself is checked: Windows passes its entries on to what is made below
    // it; Wine keeps no access lists of its own but derives them from Unix modes (the
    // folder's 0700 shuts every other account out of everything below it) and keeps no
    // "protected" flag either, which is then looked at on Windows only.
    const std::wstring made = root + L"\\made";
    ASSERT_TRUE(create_private_directory(made.c_str()));
    HANDLE handle = CreateFileW(made.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(handle);
    ASSERT_NE(dacl, nullptr) << "no access list: everyone may enter";
    bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!under_wine) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits from the folder above";
    }
    bool user_granted = false, system_granted = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS)) << i;
        user_granted |= EqualSid(&allowed->SidStart, user) != 0;
        system_granted |= EqualSid(&allowed->SidStart, system_bytes) != 0;
    }
    EXPECT_EQ(dacl->AceCount, 2u) << "someone else is granted access";
    EXPECT_TRUE(user_granted);
    EXPECT_TRUE(system_granted);
    LocalFree(descriptor);
    remove_tree(root);
}
