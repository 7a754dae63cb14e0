// The four environment operations, in this process and as a started child sees them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "paths/environment.h"
#include "tests/support/files.h"
#include "tests/support/outcomes.h"
#include "tests/support/process.h"

namespace {

// An abnormal end is the system's fail-fast status, or 3 where the runtime's abort
// routine falls back to it; never 0 or 2, and never a crash of another kind.
// The variable's entry as it stands in this process's environment block, or absent.
bool in_environment_block(const std::wstring& name, std::wstring* value) {
    wchar_t* block = GetEnvironmentStringsW();
    bool found = false;
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring entry = p;
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == L'=') {
            *value = entry.substr(name.size() + 1);
            found = true;
        }
    }
    FreeEnvironmentStringsW(block);
    return found;
}

std::wstring read_with_system(const wchar_t* name) {
    static wchar_t value[256];
    DWORD n = GetEnvironmentVariableW(name, value, 256);
    return n == 0 ? L"(absent)" : std::wstring(value);
}

class Environment : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const wchar_t* name : {L"TORVEL_TEST_VALUE", L"TORVEL_TEST_SET"}) {
            SetEnvironmentVariableW(name, nullptr);
        }
    }
};

}  // namespace

TEST_F(Environment, EmptyValueReadsAsAbsent) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"TORVEL_TEST_VALUE", L""));
    std::wstring value;
    ASSERT_TRUE(in_environment_block(L"TORVEL_TEST_VALUE", &value)) << "the variable is present";
    ASSERT_EQ(value, L"");
    EXPECT_EQ(env_get("TORVEL_TEST_VALUE"), nullptr);
    EXPECT_EQ(env_get_wide(L"TORVEL_TEST_VALUE"), nullptr);
}

// The platform keeps values of up to 32767 characters; Wine keeps 32766 and cuts
// longer ones. Either way the longest value that the system holds reads whole.
TEST_F(Environment, LongestValueReadsWhole) {
    std::wstring longest;
    for (std::size_t i = 0; i < env_value_capacity - 1; ++i) {
        longest.push_back(static_cast<wchar_t>(L'a' + i % 26));
    }
    ASSERT_TRUE(SetEnvironmentVariableW(L"TORVEL_TEST_VALUE", longest.c_str()));
    std::wstring held;
    ASSERT_TRUE(in_environment_block(L"TORVEL_TEST_VALUE", &held));
    ASSERT_GE(held.size(), env_value_capacity - 2);
    ASSERT_EQ(held, longest.substr(0, held.size()));

    const wchar_t* value = env_get("TORVEL_TEST_VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::wstring(value).size(), held.size());
    EXPECT_TRUE(std::wstring(value) == held);

    // A copy that belongs to the caller: a later read doesn't change it.
    ASSERT_TRUE(SetEnvironmentVariableW(L"TORVEL_TEST_VALUE", L"short"));
    EXPECT_TRUE(std::wstring(value) == held);
    EXPECT_STREQ(env_get("TORVEL_TEST_VALUE"), L"short");
}

TEST_F(Environment, SetReplacesAndUnsetRemovesSilently) {
    env_set("TORVEL_TEST_VALUE", L"first");
    EXPECT_EQ(read_with_system(L"TORVEL_TEST_VALUE"), L"first");
    env_set("TORVEL_TEST_VALUE", L"second \u00e9\u4e2d");
    EXPECT_EQ(read_with_system(L"TORVEL_TEST_VALUE"), L"second \u00e9\u4e2d");
    EXPECT_STREQ(env_get("TORVEL_TEST_VALUE"), L"second \u00e9\u4e2d");

    env_unset("TORVEL_TEST_VALUE");
    EXPECT_EQ(read_with_system(L"TORVEL_TEST_VALUE"), L"(absent)");
    EXPECT_EQ(env_get("TORVEL_TEST_VALUE"), nullptr);
    env_unset("TORVEL_TEST_VALUE");  // already absent: nothing happens
    env_unset("TORVEL_TEST_NEVER_SET_ANYWHERE");
    EXPECT_EQ(env_get("TORVEL_TEST_VALUE"), nullptr);
}

// Another runtime library already loaded in the process (an application's, or one that a
// system library brought) keeps its own copy of the environment: it is told of the changes
// once the launcher shares them (the cached run does, before the hand-over), not at each change
// (the default mode never runs the application in its own process). One that is not loaded is
// not loaded for it, and the reference the sharing takes is given back.
TEST_F(Environment, ChangesReachTheRuntimeLibrariesThatAreLoadedWhenShared) {
    using wgetenv_fn = wchar_t*(__cdecl*)(const wchar_t*);
    ASSERT_EQ(GetModuleHandleW(L"msvcr120.dll"), nullptr) << "the test needs it not loaded";
    std::vector<wgetenv_fn> views;
    std::vector<HMODULE> loaded;
    for (const wchar_t* library : {L"ucrtbase.dll", L"msvcr100.dll"}) {
        loaded.push_back(LoadLibraryW(library));
        ASSERT_NE(loaded.back(), nullptr) << narrow(library);
        views.push_back(reinterpret_cast<wgetenv_fn>(
            reinterpret_cast<void*>(GetProcAddress(loaded.back(), "_wgetenv"))));
        ASSERT_NE(views.back(), nullptr);
        ASSERT_EQ(views.back()(L"TORVEL_TEST_SHARED"), nullptr);
    }
    env_set("TORVEL_TEST_SHARED", L"seen \u00e9");
    EXPECT_EQ(std::wstring(_wgetenv(L"TORVEL_TEST_SHARED")), L"seen \u00e9") << "msvcrt";
    for (wgetenv_fn view : views) EXPECT_EQ(view(L"TORVEL_TEST_SHARED"), nullptr) << "not yet";
    EXPECT_TRUE(share_environment_with_runtime_libraries());
    for (wgetenv_fn view : views) {
        ASSERT_NE(view(L"TORVEL_TEST_SHARED"), nullptr);
        EXPECT_EQ(std::wstring(view(L"TORVEL_TEST_SHARED")), L"seen \u00e9");
    }
    env_unset("TORVEL_TEST_SHARED");
    EXPECT_EQ(_wgetenv(L"TORVEL_TEST_SHARED"), nullptr);
    EXPECT_TRUE(share_environment_with_runtime_libraries());
    for (wgetenv_fn view : views) EXPECT_EQ(view(L"TORVEL_TEST_SHARED"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"msvcr120.dll"), nullptr);
    // The test's own reference was the last: the library goes with it.
    ASSERT_TRUE(FreeLibrary(loaded[1]));
    EXPECT_EQ(GetModuleHandleW(L"msvcr100.dll"), nullptr) << "a reference was kept";
}

TEST_F(Environment, NameOf39CharactersIsWidened) {
    const std::string name(39, 'N');
    const std::wstring wide_name(39, L'N');
    env_set(name.c_str(), L"thirty-nine");
    EXPECT_EQ(read_with_system(wide_name.c_str()), L"thirty-nine");
    EXPECT_STREQ(env_get(name.c_str()), L"thirty-nine");
    env_unset(name.c_str());
    EXPECT_EQ(read_with_system(wide_name.c_str()), L"(absent)");
}

TEST_F(Environment, NameOf40CharactersEndsAbnormally) {
    const std::string name(40, 'N');
    EXPECT_EXIT(env_get(name.c_str()), ended_abnormally, "");
    EXPECT_EXIT(env_set(name.c_str(), L"v"), ended_abnormally, "");
    EXPECT_EXIT(env_unset(name.c_str()), ended_abnormally, "");
}

// A started child inherits the environment as it stands when it starts: what env_set
// added is there, and what env_unset removed is gone even though this process
// inherited it (ctest sets TORVEL_TEST_INHERITED for this program).
TEST_F(Environment, ChildSeesVariablesAsSetAndRemoved) {
    std::wstring inherited;
    ASSERT_TRUE(in_environment_block(L"TORVEL_TEST_INHERITED", &inherited))
        << "ctest should pass TORVEL_TEST_INHERITED";
    env_set("TORVEL_TEST_SET", L"set before the start \u00e9");
    env_unset("TORVEL_TEST_INHERITED");
    process_result before =
        run_process(build_artifact(L"bin/paths_driver.exe"),
                    {L"paths_driver", L"env", L"TORVEL_TEST_SET", L"TORVEL_TEST_INHERITED"});
    SetEnvironmentVariableW(L"TORVEL_TEST_INHERITED", inherited.c_str());
    EXPECT_EQ(before.exit_code, 0u) << before.err;
    EXPECT_EQ(before.out,
              "TORVEL_TEST_SET=set before the start \xc3\xa9\n"
              "TORVEL_TEST_INHERITED absent\n");

    // And the other way round, to show the child reads what it inherits.
    env_unset("TORVEL_TEST_SET");
    process_result after =
        run_process(build_artifact(L"bin/paths_driver.exe"),
                    {L"paths_driver", L"env", L"TORVEL_TEST_SET", L"TORVEL_TEST_INHERITED"});
    EXPECT_EQ(after.out,
              "TORVEL_TEST_SET absent\nTORVEL_TEST_INHERITED=" + narrow(inherited) + "\n");
}
