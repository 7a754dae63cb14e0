// Runtime spec expansion: the spec language, every token, the published variables,
// the capacity rules and the random token.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <utility>
#include <set>
#include <vector>

#include "base/run_state.h"
#include "paths/runtime_spec.h"
#include "tests/support/files.h"
#include "tests/support/outcomes.h"
#include "tests/support/process.h"

namespace {

const wchar_t* const shared_variables[] = {L"TORVEL_ONEFILE_PARENT", L"TORVEL_ONEFILE_RANDOM",
                                           L"TORVEL_ONEFILE_TIME_US", L"TORVEL_ONEFILE_START"};

std::wstring variable(const wchar_t* name) {
    wchar_t value[256];
    DWORD n = GetEnvironmentVariableW(name, value, 256);
    return n == 0 || n >= 256 ? L"(absent)" : std::wstring(value);
}

std::wstring without_trailing_backslashes(std::wstring path) {
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

std::wstring temp_path_as_given() {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    return std::wstring(temp, n);
}

std::wstring shell_folder(int csidl) {
    wchar_t folder[MAX_PATH];
    if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) return {};
    return folder;
}

std::int64_t now_100ns() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                     now.dwLowDateTime);
}

bool is_base64url(const std::wstring& text) {
    for (wchar_t c : text) {
        if (!std::iswalnum(c) && c != L'-' && c != L'_') return false;
        if (c > 0x7F) return false;
    }
    return true;
}

struct expansion {
    bool ok;
    std::wstring output;
};

expansion expand(const std::wstring& spec, std::size_t capacity = 4096) {
    std::vector<wchar_t> output(capacity + 16, L'#');
    bool ok = expand_runtime_spec(output.data(), spec.c_str(), capacity);
    // The output stays terminated within its capacity, whatever the outcome.
    std::size_t length = wcsnlen(output.data(), capacity);
    EXPECT_LT(length, capacity) << "unterminated output for " << narrow(spec);
    return {ok, std::wstring(output.data(), length)};
}

class RuntimeSpec : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const wchar_t* name : shared_variables) SetEnvironmentVariableW(name, nullptr);
        program_argument_count = 1;
        program_arguments = arguments_;
        temp_ = without_trailing_backslashes(temp_path_as_given());
        ASSERT_FALSE(temp_.empty());
    }
    void TearDown() override {
        for (const wchar_t* name : shared_variables) SetEnvironmentVariableW(name, nullptr);
        program_argument_count = 0;
        program_arguments = nullptr;
    }

    wchar_t argument_0_[64] = L"C:\\app\\Tool.EXE";
    wchar_t* arguments_[2] = {argument_0_, nullptr};
    std::wstring temp_;
};

}  // namespace

TEST_F(RuntimeSpec, Language) {
    struct spec_case {
        std::wstring spec;
        std::size_t capacity;
        bool ok;
        std::wstring output;
    };
    const std::wstring own_pid = std::to_wstring(GetCurrentProcessId());
    const std::wstring home = shell_folder(CSIDL_PROFILE);
    const std::wstring cache = shell_folder(CSIDL_LOCAL_APPDATA);
    ASSERT_FALSE(home.empty());
    ASSERT_FALSE(cache.empty());
    const std::size_t temp_room = temp_path_as_given().size() + 1;  // with its backslash
    const std::vector<spec_case> cases = {
        {L"", 4096, true, L""},
        {L"plain\\text without braces.txt", 4096, true, L"plain\\text without braces.txt"},
        {L"{TEMP}", 4096, true, temp_},
        {L"{temp}", 4096, true, temp_},
        {L"{Temp}", 4096, true, temp_},
        {L"{TEMP}\\x", 4096, true, temp_ + L"\\x"},
        {L"{TEMP}\\\\x", 4096, true, temp_ + L"\\\\x"},  // only the token's own backslash goes
        {L"{FOO}", 4096, false, L""},
        {L"ab{FOO}", 4096, false, L"ab"},
        {L"ab{FOO}cd", 4096, false, L"ab"},
        {L"x{TEMP", 4096, true, L"x"},
        {L"{X{TEMP}", 4096, true, temp_},
        {L"a}b", 4096, true, L"a}b"},  // a closing brace outside a token is literal here
        {L"{PROGRAM}", 4096, true, L"C:\\app\\Tool.EXE"},
        {L"{PROGRAM_BASE}", 4096, true, L"C:\\app\\Tool"},
        {L"{program_dir}", 4096, true, L"C:\\app"},
        {L"[{PROGRAM_BASE}|{PROGRAM_DIR}]", 4096, true, L"[C:\\app\\Tool|C:\\app]"},
        {L"{PID}", 4096, true, own_pid},
        {L"{HOME}", 4096, true, without_trailing_backslashes(home)},
        {L"{CACHE_DIR}\\x", 4096, true, without_trailing_backslashes(cache) + L"\\x"},
        // Capacity counts the terminator.
        {L"abc", 4, true, L"abc"},
        {L"abc", 3, false, L"ab"},
        {L"{TEMP}", temp_room, true, temp_},
        {L"{TEMP}", temp_room - 1, false, L""},
        {L"ab{TEMP}", temp_room + 2, true, L"ab" + temp_},
        {L"ab{TEMP}", temp_room + 1, false, L"ab"},
    };
    for (const auto& c : cases) {
        expansion e = expand(c.spec, c.capacity);
        EXPECT_EQ(e.ok, c.ok) << narrow(c.spec) << " capacity " << c.capacity;
        EXPECT_EQ(e.output, c.output) << narrow(c.spec) << " capacity " << c.capacity;
    }
}

TEST_F(RuntimeSpec, TempWithOrWithoutTrailingBackslashGivesOneBackslash) {
    std::wstring previous_tmp = variable(L"TMP");
    for (const std::wstring& tmp : {temp_, temp_ + L"\\"}) {
        SetEnvironmentVariableW(L"TMP", tmp.c_str());
        expansion e = expand(L"{TEMP}\\x");
        EXPECT_TRUE(e.ok);
        EXPECT_EQ(e.output, temp_ + L"\\x") << "TMP=" << narrow(tmp);
    }
    SetEnvironmentVariableW(L"TMP", previous_tmp == L"(absent)" ? nullptr : previous_tmp.c_str());
}

// A temporary folder that the system can't give (too long for it) fails the
// expansion instead of leaving a path that starts elsewhere.
TEST_F(RuntimeSpec, TempFolderTheSystemCantGiveFails) {
    std::wstring previous_tmp = variable(L"TMP");
    std::wstring previous_temp = variable(L"TEMP");
    std::wstring too_long = L"C:\\" + std::wstring(300, L'd');
    SetEnvironmentVariableW(L"TMP", too_long.c_str());
    SetEnvironmentVariableW(L"TEMP", too_long.c_str());
    wchar_t probe[MAX_PATH + 1];
    DWORD given = GetTempPathW(MAX_PATH + 1, probe);
    expansion e = expand(L"ab{TEMP}\\x");
    SetEnvironmentVariableW(L"TMP", previous_tmp == L"(absent)" ? nullptr : previous_tmp.c_str());
    SetEnvironmentVariableW(L"TEMP",
                            previous_temp == L"(absent)" ? nullptr : previous_temp.c_str());
    ASSERT_EQ(given, 0u) << "the system gave a temporary folder anyway";
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.output, L"ab");
}

// In a folder spec the program tokens name the executable (its module file name), whatever
// argument 0 the user typed: {TEMP}\{PROGRAM_BASE} is a folder of its own in {TEMP}, which the
// same tokens in a plain runtime spec would not give.
TEST_F(RuntimeSpec, FolderSpecsNameTheExecutableItself) {
    wchar_t module[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    ASSERT_GT(n, 4u);
    const std::wstring path(module, n);
    const std::wstring directory = path.substr(0, path.find_last_of(L'\\'));
    std::wstring base = path.substr(directory.size() + 1);
    ASSERT_EQ(_wcsicmp(base.substr(base.size() - 4).c_str(), L".exe"), 0);
    base.resize(base.size() - 4);
    for (const wchar_t* typed : {L"tool", L"C:\\app\\Tool.EXE"}) {
        wcscpy(argument_0_, typed);
        SCOPED_TRACE(narrow(typed));
        std::vector<wchar_t> output(4096);
        ASSERT_TRUE(expand_folder_spec(output.data(), L"{TEMP}\\{PROGRAM_BASE}", 4096));
        EXPECT_EQ(std::wstring(output.data()), temp_ + L"\\" + base);
        ASSERT_TRUE(expand_folder_spec(output.data(), L"{PROGRAM_DIR}\\runs", 4096));
        EXPECT_EQ(std::wstring(output.data()), directory + L"\\runs");
        // The plain runtime spec keeps argument 0's meaning.
        EXPECT_EQ(expand(L"{PROGRAM_BASE}").output,
                  std::wstring(typed).substr(0, wcslen(typed) - (wcslen(typed) > 4 ? 4 : 0)));
    }
}

// A folder's path as the system makes the folder: full, and with no part that ends with a dot or
// a space (the system drops them when it makes the folder, and a removal by the long-path form
// would look for the name as written); what GetFullPathNameW can't make so is refused.
TEST(MakeFullPath, GivesThePathTheSystemMakesOrRefuses) {
    struct full_case {
        const wchar_t* path;
        const wchar_t* full;  // null: refused
    };
    const full_case cases[] = {
        {L"C:\\a\\runs", L"C:\\a\\runs"},
        {L"C:\\a\\runs.", L"C:\\a\\runs"},
        {L"C:\\a\\runs...", L"C:\\a\\runs"},
        {L"C:\\a\\runs \\", nullptr},  // a final separator keeps the part's space
        {L"C:\\a.\\runs", L"C:\\a\\runs"},
        {L"C:\\a\\.\\b\\..\\runs\\\\", L"C:\\a\\runs"},
        {L"C:\\", L"C:\\"},
        {L"\\\\server\\share\\runs.", L"\\\\server\\share\\runs"},
        {L"C:\\a..\\runs", nullptr},
        {L"C:\\a \\runs", nullptr},
        {L"C:\\a. \\runs", nullptr},
    };
    for (const full_case& c : cases) {
        SCOPED_TRACE(narrow(c.path));
        std::vector<wchar_t> path(4096);
        wcscpy(path.data(), c.path);
        EXPECT_EQ(make_full_path(path.data(), 4096), c.full != nullptr);
        if (c.full != nullptr) {
            EXPECT_EQ(std::wstring(path.data()), c.full);
        }
    }
}

TEST_F(RuntimeSpec, ProgramBaseRemovesOnlyAFinalExe) {
    struct base_case {
        const wchar_t* argument_0;
        const wchar_t* base;
        const wchar_t* directory;
    };
    const base_case cases[] = {
        {L"C:\\app\\Tool.EXE", L"C:\\app\\Tool", L"C:\\app"},
        {L"tool", L"tool", L"tool"},  // no backslash: the directory stays whole
        {L"tool.exe", L"tool", L"tool.exe"},
        {L".exe", L"", L".exe"},
        {L"exe", L"exe", L"exe"},
        {L"C:\\a.exe\\b.exe.txt", L"C:\\a.exe\\b.exe.txt", L"C:\\a.exe"},
        {L"relative\\dir\\prog.eXe", L"relative\\dir\\prog", L"relative\\dir"},
    };
    for (const auto& c : cases) {
        wcscpy(argument_0_, c.argument_0);
        expansion base = expand(L"<{PROGRAM_BASE}>");
        EXPECT_TRUE(base.ok);
        EXPECT_EQ(base.output, L"<" + std::wstring(c.base) + L">") << narrow(c.argument_0);
        expansion directory = expand(L"<{PROGRAM_DIR}>");
        EXPECT_TRUE(directory.ok);
        EXPECT_EQ(directory.output, L"<" + std::wstring(c.directory) + L">")
            << narrow(c.argument_0);
    }
}

TEST_F(RuntimeSpec, ProgramWithoutArgumentZeroEndsAbnormally) {
    program_argument_count = 0;
    wchar_t output[64];
    EXPECT_EXIT(expand_runtime_spec(output, L"{PROGRAM}", 64), ended_abnormally, "");
}

// A token's value that doesn't fit is a broken limit, unlike a literal that doesn't.
TEST_F(RuntimeSpec, TokenValueThatDoesntFitEndsAbnormally) {
    expansion exact = expand(L"{PROGRAM}", wcslen(argument_0_) + 1);
    EXPECT_TRUE(exact.ok);
    EXPECT_EQ(exact.output, argument_0_);
    EXPECT_EXIT(expand(L"{PROGRAM}", wcslen(argument_0_)), ended_abnormally, "");
}

TEST_F(RuntimeSpec, PidComesFromTheParentVariable) {
    SetEnvironmentVariableW(L"TORVEL_ONEFILE_PARENT", L"1234");
    EXPECT_EQ(expand(L"onefile_{PID}").output, L"onefile_1234");
    SetEnvironmentVariableW(L"TORVEL_ONEFILE_PARENT", L"");  // empty counts as absent
    EXPECT_EQ(expand(L"{PID}").output, std::to_wstring(GetCurrentProcessId()));
    SetEnvironmentVariableW(L"TORVEL_ONEFILE_PARENT", nullptr);
    EXPECT_EQ(expand(L"{pid}").output, std::to_wstring(GetCurrentProcessId()));
    EXPECT_EQ(variable(L"TORVEL_ONEFILE_PARENT"), L"(absent)") << "{PID} publishes nothing";

    for (const wchar_t* bad : {L"12a", L" 12", L"+12", L"-1"}) {
        SetEnvironmentVariableW(L"TORVEL_ONEFILE_PARENT", bad);
        EXPECT_EXIT(expand(L"{PID}"), ended_abnormally, "") << narrow(bad);
    }
}

TEST_F(RuntimeSpec, RandomIsPublishedAndReused) {
    expansion first = expand(L"{RANDOM}");
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.output.size(), 11u);
    EXPECT_TRUE(is_base64url(first.output)) << narrow(first.output);
    EXPECT_EQ(variable(L"TORVEL_ONEFILE_RANDOM"), first.output);
    EXPECT_EQ(expand(L"{random}").output, first.output);

    SetEnvironmentVariableW(L"TORVEL_ONEFILE_RANDOM", L"inherited");
    EXPECT_EQ(expand(L"{RANDOM}").output, L"inherited");
}

TEST_F(RuntimeSpec, TimeUsIsTheMicrosecondWithinTheSecond) {
    std::int64_t before = now_100ns() / 10;
    expansion first = expand(L"{TIME_US}");
    std::int64_t after = now_100ns() / 10;
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.output.size(), 6u) << narrow(first.output);
    for (wchar_t c : first.output) ASSERT_TRUE(c >= L'0' && c <= L'9') << narrow(first.output);
    std::int64_t value = std::stoll(first.output);
    if (after - before < 1000000) {
        std::int64_t low = before % 1000000, high = after % 1000000;
        bool inside =
            low <= high ? (low <= value && value <= high) : (value >= low || value <= high);
        EXPECT_TRUE(inside) << value << " not within " << low << ".." << high;
    }
    EXPECT_EQ(variable(L"TORVEL_ONEFILE_TIME_US"), first.output);
    EXPECT_EQ(expand(L"{TIME_US}").output, first.output);
}

// The computation itself, from file times (100 ns units): whole seconds give six
// zeros, the units below a microsecond are dropped, the digits keep their zeros.
TEST(TimeUs, FromFileTime) {
    const std::int64_t second = 134'116'128'000'000'000;  // 2025-12-31 00:00:00 UTC, whole
    const struct {
        std::int64_t file_time;
        const wchar_t* expected;
    } cases[] = {
        {second, L"000000"},
        {second + 9, L"000000"},  // 900 ns: not yet a microsecond
        {second + 10, L"000001"},
        {second + 1'234'560, L"123456"},
        {second + 9'999'999, L"999999"},
        {second + 10'000'000, L"000000"},  // the next whole second
        {0, L"000000"},
    };
    for (const auto& c : cases) {
        wchar_t out[7];
        time_us_from_file_time(c.file_time, out);
        EXPECT_STREQ(out, c.expected) << c.file_time;
    }
}

TEST_F(RuntimeSpec, TimeIsTheSystemTimeIn100Nanoseconds) {
    std::int64_t before = now_100ns();
    expansion first = expand(L"{TIME}");
    std::int64_t after = now_100ns();
    ASSERT_TRUE(first.ok);
    std::int64_t value = std::stoll(first.output);
    EXPECT_EQ(std::to_wstring(value), first.output);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    EXPECT_EQ(variable(L"TORVEL_ONEFILE_START"), first.output);
    EXPECT_EQ(expand(L"{TIME}").output, first.output);
}

// The built-in spec in one process: the temporary folder, the own id (no parent
// variable here), the published time and random parts.
TEST_F(RuntimeSpec, BuiltInSpecTakesItsForm) {
    expansion e = expand(built_in_runtime_spec);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.output, temp_ + L"\\onefile_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                            variable(L"TORVEL_ONEFILE_TIME_US") + L"_" +
                            variable(L"TORVEL_ONEFILE_RANDOM"));
    EXPECT_EQ(expand(built_in_runtime_spec).output, e.output);
}

// The token's encoding of eight xorshift32 (13, 17, 5) steps of a given seed (0 counts as 1),
// into out (12 units): known bytes for the encoding's own test (the product draws real ones).
static void random_token_from_seed(std::uint32_t seed, wchar_t* out) {
    std::uint32_t s = seed == 0 ? 1 : seed;
    unsigned char bytes[8];
    for (unsigned char& b : bytes) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<unsigned char>(s & 0xFF);
    }
    encode_random_token(bytes, out);
}

// Seed 1 gives the bytes 21 01 C5 4F D1 D0 1A B2, which base64url writes as
// IQHFT9HQGrI; seed FFFFFFFF gives 1F FF 43 DA 91 EC B0 FB (with a "_" in its text).
TEST(RandomToken, KnownSeeds) {
    wchar_t token[random_token_length + 1];
    random_token_from_seed(1, token);
    EXPECT_STREQ(token, L"IQHFT9HQGrI");
    random_token_from_seed(0, token);  // a zero seed counts as 1
    EXPECT_STREQ(token, L"IQHFT9HQGrI");
    random_token_from_seed(0xFFFFFFFFu, token);
    EXPECT_STREQ(token, L"H_9D2pHssPs");

    std::wstring made = make_random_token();
    EXPECT_EQ(made.size(), 11u);
    EXPECT_TRUE(is_base64url(made)) << narrow(made);
}

// Both generators fill every byte asked for, with values that differ from draw to draw: of
// 64 draws of 13 bytes (one 8-byte value and part of the next), no two alike, and every
// byte position takes more than one value. (A generator that left bytes unwritten, or
// gave the same value each time, fails.) The processor's is drawn only where it has one.
TEST(RandomToken, BothGeneratorsFillWhatIsAsked) {
    using draw_fn = bool (*)(unsigned char*, unsigned long);
    std::vector<std::pair<const char*, draw_fn>> generators = {{"system", draw_from_system}};
    if (processor_has_generator()) generators.push_back({"processor", draw_from_processor});
    for (const auto& [name, draw] : generators) {
        SCOPED_TRACE(name);
        std::set<std::vector<unsigned char>> seen;
        std::vector<std::set<unsigned char>> per_position(13);
        for (int i = 0; i < 64; ++i) {
            std::vector<unsigned char> bytes(14, 0xA5);
            ASSERT_TRUE(draw(bytes.data(), 13));
            EXPECT_EQ(bytes[13], 0xA5) << "written past the count";
            bytes.resize(13);
            for (std::size_t k = 0; k < 13; ++k) per_position[k].insert(bytes[k]);
            EXPECT_TRUE(seen.insert(bytes).second) << "a draw came twice";
        }
        for (std::size_t k = 0; k < 13; ++k) EXPECT_GT(per_position[k].size(), 1u) << k;
    }
}

// The system's generator comes from System32's advapi32 only: an advapi32.dll that someone put
// beside the executable (its generator gives 0xA5 bytes) is never loaded, as a plain
// LoadLibraryW would load it (it looks in the executable's folder first).
TEST(RandomToken, SystemGeneratorIsNeverLoadedFromBesideTheExecutable) {
    const std::wstring folder = make_fresh_directory(L"planted_advapi32");
    const std::wstring driver = folder + L"\\random_driver.exe";
    ASSERT_TRUE(CopyFileW(build_artifact(L"bin/random_driver.exe").c_str(), driver.c_str(), TRUE));
    ASSERT_TRUE(CopyFileW(build_artifact(L"planted/advapi32.dll").c_str(),
                          (folder + L"\\advapi32.dll").c_str(), TRUE));
    process_result run = run_process(driver, {driver});
    EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
    const std::size_t space = run.out.find(' ');
    ASSERT_NE(space, std::string::npos) << run.out;
    const std::string loaded_from = run.out.substr(0, space);
    EXPECT_EQ(loaded_from.find(narrow(folder)), std::string::npos) << loaded_from;
    EXPECT_EQ(_stricmp(loaded_from.substr(loaded_from.size() - 13).c_str(), "\\advapi32.dll"), 0)
        << loaded_from;
    EXPECT_EQ(run.out.substr(space + 1).find("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"), std::string::npos)
        << "the planted generator was drawn from";
    remove_tree(folder);
}
