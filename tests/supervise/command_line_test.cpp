// The child's command line: the form of each argument, the round trip through the
// system's splitter, the whole line built from this process's own command line, and
// the 32766-unit bound.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "supervise/command_line.h"
#include "tests/support/arguments.h"
#include "tests/support/outcomes.h"
#include "tests/support/process.h"

namespace {

std::wstring appended_form(const std::wstring& argument) {
    clear_child_command_line();
    append_argument(argument.c_str());
    return child_command_line;
}

// Q stands for a double quote, B for a backslash, _ for a space.
std::wstring spelled(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text)
        out.push_back(c == L'Q' ? L'"' : c == L'B' ? L'\\' : c == L'_' ? L' ' : c);
    return out;
}

std::vector<std::wstring> split(const std::wstring& line) {
    int count = 0;
    wchar_t** parts = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out;
    if (parts == nullptr) return out;
    for (int i = 0; i < count; ++i) out.emplace_back(parts[i]);
    LocalFree(parts);
    return out;
}

// This file's splitter, argument 0 first.
std::vector<std::wstring> split_here(const std::wstring& line) {
    std::vector<wchar_t> work(line.size() + 1);
    std::vector<std::wstring> out;
    const wchar_t* rest = split_program_name(line.c_str(), work.data());
    out.emplace_back(work.data());
    while ((rest = split_next_argument(rest, work.data())) != nullptr)
        out.emplace_back(work.data());
    return out;
}

// The C runtime's documented rule for argument 0: up to the first space or tab outside a quoted
// part, the quotes left out. CommandLineToArgvW ends a quoted argument 0 at its closing quote
// instead; after argument 0 the two rules are the same, so the system's splitter reads the rest
// (behind a plain argument 0 of its own).
std::vector<std::wstring> split_with_runtime_argument_0(const std::wstring& line) {
    std::size_t at = 0;
    bool quoted = false;
    std::wstring argument_0;
    for (; at < line.size() && (quoted || (line[at] != L' ' && line[at] != L'\t')); ++at) {
        if (line[at] == L'"') {
            quoted = !quoted;
        } else {
            argument_0 += line[at];
        }
    }
    std::vector<std::wstring> out = split(L"x" + line.substr(at));
    out[0] = argument_0;
    return out;
}

// The splitter against the system's, on every line of up to 7 units over the units its
// rules tell apart (a letter, a space, a tab, a quote, a backslash), then on random longer
// lines. (An empty line is left out: the system gives the module file name for it, which
// the child's line puts in place of argument 0 anyway.) Argument 0 follows the C runtime's
// rule, which a quoted part inside a program's name tells apart from the system's:
// "C:\Tools"\app.exe a is C:\Tools\app.exe and a, never C:\Tools, \app.exe and a.
TEST(SplitCommandLine, SplitsEveryShortLineAsTheSystemDoes) {
    for (const auto& [line, expected] :
         std::vector<std::pair<std::wstring, std::vector<std::wstring>>>{
             {L"\"C:\\Tools\"\\app.exe a", {L"C:\\Tools\\app.exe", L"a"}},
             {L"C:\\\"Program Files\"\\app.exe \"b c\"", {L"C:\\Program Files\\app.exe", L"b c"}},
             {L"\"C:\\Tools\\app.exe\" a", {L"C:\\Tools\\app.exe", L"a"}},
         }) {
        EXPECT_EQ(split_here(line), expected) << narrow(line);
        EXPECT_EQ(split_with_runtime_argument_0(line), expected) << narrow(line);
    }
    const std::wstring units = L"a \t\"\\";
    std::size_t compared = 0;
    for (std::size_t length = 1; length <= 7; ++length) {
        std::vector<std::size_t> digits(length, 0);
        for (;;) {
            std::wstring line;
            for (std::size_t d : digits) line.push_back(units[d]);
            ASSERT_EQ(split_here(line), split_with_runtime_argument_0(line)) << narrow(line);
            ++compared;
            std::size_t i = 0;
            while (i < length && ++digits[i] == units.size()) digits[i++] = 0;
            if (i == length) break;
        }
    }
    EXPECT_EQ(compared, 97655u);
    std::mt19937 random(20261217);
    const std::wstring longer = L"ab \t\"\\\u00e9\n";
    for (int round = 0; round < 20000; ++round) {
        std::wstring line(1 + random() % 40, L'a');
        for (wchar_t& c : line) c = longer[random() % longer.size()];
        ASSERT_EQ(split_here(line), split_with_runtime_argument_0(line)) << narrow(line);
    }
}

struct form_case {
    const wchar_t* argument;
    const wchar_t* form;
};

TEST(AppendArgument, WritesEachArgumentInItsPlainOrQuotedForm) {
    const form_case cases[] = {
        {L"abc", L"abc"},
        {L"aBb", L"aBb"},
        {L"aBB", L"aBB"},
        {L"a_b", L"Qa_bQ"},
        {L"aQb", L"QaBQbQ"},
        {L"aBQb", L"QaBBBQbQ"},
        {L"aBBQb", L"QaBBBBBQbQ"},
        {L"a_bB", L"Qa_bBBQ"},
        {L"a_bBB", L"Qa_bBBBBQ"},
        {L"QQ", L"QBQBQQ"},
        {L"", L"QQ"},
        // Tab, line feed and vertical tab force quotes; a carriage return does not.
        {L"a\tb", L"Qa\tbQ"},
        {L"\n", L"Q\nQ"},
        {L"a\vb", L"Qa\vbQ"},
        {L"a\rb", L"a\rb"},
        {L"\r", L"\r"},
        // Other white space and non-ASCII text force nothing.
        {L"a\fb\u00a0c\u3000d", L"a\fb\u00a0c\u3000d"},
        {L"\u00e9\u4e2d\U0001F600", L"\u00e9\u4e2d\U0001F600"},
        // Runs of backslashes: unchanged unless a quote or the closing quote follows.
        {L"BBBBa", L"BBBBa"},
        {L"BBB", L"BBB"},
        {L"a_BBBBb", L"Qa_BBBBbQ"},
        {L"_BBB", L"Q_BBBBBBQ"},
        {L"BBBQ", L"QBBBBBBBQQ"},
        {L"QBBQB_", L"QBQBBBBBQB_Q"},
    };
    for (const form_case& c : cases) {
        std::wstring argument = spelled(c.argument);
        EXPECT_EQ(appended_form(argument), spelled(c.form)) << narrow(c.argument);
        // The system's splitter gives the argument back from the form.
        EXPECT_EQ(split(L"x " + appended_form(argument)),
                  (std::vector<std::wstring>{L"x", argument}))
            << narrow(c.argument);
    }
}

TEST(AppendArgument, FormsSplitBackToTheSameArgumentsForRandomVectors) {
    const std::vector<std::wstring> pieces = {L"a",      L"Z",      L" ",         L"\t", L"\n",
                                              L"\v",     L"\r",     L"\"",        L"\\", L"\\\\\\",
                                              L"\u00e9", L"\u4e2d", L"\U0001F600"};
    std::mt19937 random(20261215);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::wstring> arguments = {L"x"};
        for (std::wstring& argument : random_arguments(random, pieces, 5, 8))
            arguments.push_back(argument);
        std::wstring line;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (i > 0) line += L' ';
            line += appended_form(arguments[i]);
        }
        ASSERT_EQ(split(line), arguments) << "round " << round;
    }
}

TEST(BuildChildCommandLine, PutsTheModuleFileNameBeforeThisProcesssArguments) {
    build_child_command_line();
    wchar_t module[4096];
    DWORD n = GetModuleFileNameW(nullptr, module, 4096);
    ASSERT_GT(n, 0u);
    EXPECT_STREQ(child_image_path, module);
    std::vector<std::wstring> expected = split(GetCommandLineW());
    ASSERT_FALSE(expected.empty());
    expected[0] = module;
    std::wstring line = child_command_line;
    EXPECT_EQ(split(line), expected);
    EXPECT_NE(line.front(), L' ');
    EXPECT_NE(line.back(), L' ');
}

// Arguments whose forms take exactly the line's 32766 units, or one unit more.
struct bound_case {
    const char* label;
    std::wstring argument;
    std::size_t form_length;
};

TEST(AppendArgument, FillsTheLineUpTo32766UnitsAndEndsTheRunWithAReportBeyond) {
    const std::size_t limit = child_command_line_max_units;
    const bound_case cases[] = {
        {"plain", std::wstring(limit, L'a'), limit},
        {"plain, one more", std::wstring(limit + 1, L'a'), limit + 1},
        {"quoted", L" " + std::wstring(limit - 3, L'a'), limit},
        {"quoted, one more", L" " + std::wstring(limit - 2, L'a'), limit + 1},
        // The closing quote's doubled backslash counts too.
        {"doubled backslash", L" " + std::wstring(limit - 5, L'a') + L"\\", limit},
        {"doubled backslash, one more", L" " + std::wstring(limit - 4, L'a') + L"\\", limit + 1},
        {"escaped quote", std::wstring(limit - 4, L'a') + L"\"", limit},
        {"escaped quote, one more", std::wstring(limit - 3, L'a') + L"\"", limit + 1},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.form_length <= limit) {
            std::wstring form = appended_form(c.argument);
            EXPECT_EQ(form.size(), c.form_length);
            EXPECT_EQ(split(L"x " + form), (std::vector<std::wstring>{L"x", c.argument}));
        } else {
            EXPECT_EXIT(appended_form(c.argument), testing::ExitedWithCode(2), "");
        }
    }
}

TEST(AppendArgument, CountsWhatIsAlreadyOnTheLine) {
    const std::size_t limit = child_command_line_max_units;
    std::wstring first(limit - 2, L'a');
    clear_child_command_line();
    append_argument(first.c_str());
    append_argument(L"b");
    append_argument(L"c");
    EXPECT_EQ(std::wstring(child_command_line), first + L"bc");
    EXPECT_EXIT(append_argument(L"d"), testing::ExitedWithCode(2), "");
    // An empty argument needs its two quotes.
    clear_child_command_line();
    append_argument(std::wstring(limit - 1, L'a').c_str());
    EXPECT_EXIT(append_argument(L""), testing::ExitedWithCode(2), "");
}

}  // namespace
