// Every form of fatal report, watched from outside: the stream it goes to, its exact
// text, and how the process ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/outcomes.h"
#include "tests/support/process.h"

namespace {

bool is_abnormal_status(std::uint32_t status) {
    return status == 0xC0000409 /* fail-fast */ || status == 3;
}

// The standard streams are in the runtime library's text mode: a newline goes out as
// CR LF.
std::string line(const std::string& text) { return text + "\r\n"; }

process_result run_driver(const std::vector<std::wstring>& arguments) {
    std::vector<std::wstring> all = {L"launcher_driver"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_process(build_artifact(L"bin/launcher_driver.exe"), all);
}

// The system's text for code in one language, without its final line breaks; empty when the
// system has none.
std::string system_text_in(std::uint32_t code, LANGID language) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, code, language, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = n > 0 ? std::string(text, n) : std::string();
    if (text != nullptr) LocalFree(text);
    return without_final_line_breaks(out);
}

}  // namespace

// The plain form: standard output only, then status 2.
TEST(FatalReport, PlainMessagesGoToStandardOutput) {
    struct plain_case {
        std::vector<std::wstring> arguments;
        std::string message;
    };
    const std::vector<plain_case> cases = {
        {{L"decode"}, "Error, couldn't decode attached data."},
        {{L"header"}, "Error, couldn't find attached data header."},
        {{L"memory"}, "Error, couldn't allocate memory."},
        {{L"handler"}, "Error, failed to register signal handler."},
        {{L"entry"}, "Error, DLL entry point not found."},
        {{L"no-main"}, "Error, attached data holds no main library."},
        {{L"plain", L"Any message"}, "Any message"},
    };
    for (const auto& c : cases) {
        process_result run = run_driver(c.arguments);
        EXPECT_EQ(run.exit_code, 2u) << c.message;
        EXPECT_EQ(run.out, line(c.message));
        EXPECT_EQ(run.err, "") << c.message;
    }
}

// The system-error form on standard error: message, blank, "([Error ", the code as a
// signed 32-bit number, "] ", the system's text without its final line break, ")".
TEST(FatalReport, SystemErrorsGoToStandardError) {
    const std::string file_not_found = without_final_line_breaks(system_text(2));
    ASSERT_FALSE(file_not_found.empty());
    ASSERT_NE(system_text(2), file_not_found) << "the system's text ends in a line break";
    ASSERT_EQ(file_not_found.find_first_of("\r\n"), std::string::npos);

    struct system_case {
        std::vector<std::wstring> arguments;
        std::string report;
    };
    const std::vector<system_case> cases = {
        {{L"load", L"2"}, "Error, load DLL. ([Error 2] " + file_not_found + ")"},
        {{L"unpack", L"2"},
         "Error, couldn't unpack file to target path. ([Error 2] " + file_not_found + ")"},
        {{L"launch", L"2"}, "Error, couldn't launch child ([Error 2] " + file_not_found + ")"},
        {{L"launch", L"5"},
         "Error, couldn't launch child ([Error 5] " + without_final_line_breaks(system_text(5)) +
             ")"},
        // 2^31 and above print negative: 0x80070002 is -2147024894.
        {{L"load", L"2147942402"},
         "Error, load DLL. ([Error -2147024894] " +
             without_final_line_breaks(system_text(0x80070002)) + ")"},
        {{L"system", L"m", L"4294967295"},
         "m ([Error -1] " +
             (system_text(0xFFFFFFFF).empty()
                  ? std::string("no system text for this code")
                  : without_final_line_breaks(system_text(0xFFFFFFFF))) +
             ")"},
    };
    for (const auto& c : cases) {
        process_result run = run_driver(c.arguments);
        EXPECT_EQ(run.exit_code, 2u) << c.report;
        EXPECT_EQ(run.err, line(c.report));
        EXPECT_EQ(run.out, "") << c.report;
    }
}

// The system's text is the one the system gives in the user's language, not English only: a
// system without English message tables would otherwise give no text at all. The ctest entry
// launcher_fatal_language runs this with a German user (Wine takes the user's language from
// LC_ALL, which the processes it starts inherit); for an English user it has nothing to show.
TEST(FatalReport, SystemTextIsInTheUsersLanguage) {
    if (PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_ENGLISH)
        GTEST_SKIP() << "an English user (see launcher_fatal_language)";
    const std::string own = system_text_in(2, GetUserDefaultUILanguage());
    ASSERT_FALSE(own.empty()) << "the system has no text in the user's language";
    ASSERT_NE(own, system_text_in(2, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)));
    process_result run = run_driver({L"load", L"2"});
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_EQ(run.err, line("Error, load DLL. ([Error 2] " + own + ")"));
}

// A code for which the system has no text keeps the line's form and status 2.
TEST(FatalReport, CodeWithoutSystemText) {
    for (std::uint32_t code : {0x20000001u, 0xC0000005u}) {
        ASSERT_EQ(system_text(code), "") << code << " has a system text here";
        process_result run = run_driver({L"system", L"Error, load DLL.", std::to_wstring(code)});
        EXPECT_EQ(run.exit_code, 2u);
        EXPECT_EQ(run.err, line("Error, load DLL. ([Error " +
                                std::to_string(static_cast<std::int32_t>(code)) +
                                "] no system text for this code)"));
        EXPECT_EQ(run.out, "");
    }
}

// report_system_error writes the same line and returns; last_error reads the
// thread's last error.
TEST(FatalReport, ReportAndLastErrorReturn) {
    process_result report = run_driver({L"report", L"Note", L"2"});
    EXPECT_EQ(report.exit_code, 0u);
    EXPECT_EQ(report.err,
              line("Note ([Error 2] " + without_final_line_breaks(system_text(2)) + ")"));
    EXPECT_EQ(report.out, line("returned"));

    process_result last = run_driver({L"last-error", L"3221225477"});
    EXPECT_EQ(last.exit_code, 0u);
    EXPECT_EQ(last.out, line("returned 3221225477"));
}

// The path that failed to open is shown whole, in UTF-8.
TEST(FatalReport, OpenFailureNamesThePath) {
    const std::vector<std::pair<std::wstring, std::string>> cases = {
        {L"C:\\Temp\\onefile_1_000000_AAAAAAAAAAA\\app.dll",
         "C:\\Temp\\onefile_1_000000_AAAAAAAAAAA\\app.dll"},
        {L"C:\\Temp\\d\\caf\u00e9 \u4e2d.txt", "C:\\Temp\\d\\caf\xc3\xa9 \xe4\xb8\xad.txt"},
    };
    for (const auto& [path, shown] : cases) {
        process_result run = run_driver({L"open", path});
        EXPECT_EQ(run.exit_code, 2u);
        EXPECT_EQ(run.err, line("Error, failed to open '" + shown + "' for writing."));
        EXPECT_EQ(run.out, "");
    }
}

// The spec failure writes its line, then ends abnormally: never status 2.
TEST(FatalReport, SpecFailureEndsAbnormally) {
    process_result run = run_driver({L"spec", L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"});
    EXPECT_TRUE(is_abnormal_status(run.exit_code)) << std::hex << run.exit_code;
    EXPECT_EQ(
        run.err,
        line("Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'."));
    EXPECT_EQ(run.out, "");
}

// A broken limit ends the process at once, with no message.
TEST(FatalReport, AbnormalEndIsSilentAndNeverStatus2) {
    process_result run = run_driver({L"abnormal"});
    EXPECT_TRUE(is_abnormal_status(run.exit_code)) << std::hex << run.exit_code;
    EXPECT_NE(run.exit_code, 2u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}
