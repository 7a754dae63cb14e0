// Whole runs of packed launchers: the arguments and environment that run_code sees,
// the exit status passed back in all 32 bits, the hand-over's failures, the line's
// bound, and the target directory's removal. Each run gets a temporary folder of its
// own, which must be empty afterwards unless the run ended in a way that keeps it.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/arguments.h"
#include "tests/support/files.h"
#include "tests/support/outcomes.h"
#include "tests/support/probe_runs.h"
#include "tests/support/symbolic_link.h"
#include "tests/support/canaries.h"
#include "tests/support/process.h"

namespace {

std::wstring probe_exe() { return build_artifact(L"fixtures/probe.exe"); }

// --- Arguments -------------------------------------------------------------------

const std::vector<std::wstring> argument_pieces = {L"a",
                                                   L"Bc",
                                                   L" ",
                                                   L"  ",
                                                   L"\t",
                                                   L"\"",
                                                   L"\"\"",
                                                   L"\\",
                                                   L"\\\\",
                                                   L"\\\\\\",
                                                   L"\u00e9",
                                                   L"\u4e2d\u6587",
                                                   L"\U0001F600",
                                                   L"\u00a0",
                                                   L"-x",
                                                   L"/y",
                                                   L"C:\\dir with space\\"};

TEST(Arguments, ArriveInRunCodeUnchangedBehindTheFullModuleFileName) {
    std::vector<std::vector<std::wstring>> vectors = {
        {},
        {L"", L"\"", L"\\", L"a b\\", L"\\\"", L"x\r\ny", L"\t\v", L"\U0001F600\u00e9"},
    };
    std::mt19937 random(5150);
    while (vectors.size() < 12) vectors.push_back(random_arguments(random, argument_pieces, 7, 6));
    for (const auto& vector : vectors) {
        std::wstring temp = make_fresh_directory(L"args");
        // Argument 0 as typed is a bare name; run_code gets the module file name there.
        std::vector<std::wstring> typed = {L"probe"};
        typed.insert(typed.end(), vector.begin(), vector.end());
        process_result result = run_process(probe_exe(), typed, isolated_run(temp, L"report"));
        ASSERT_EQ(result.exit_code, 0u) << result.err;
        std::vector<std::wstring> expected = typed;
        expected[0] = probe_exe();
        probe_report seen = first_probe_report(result.out);
        ASSERT_EQ(seen.arguments.size(), expected.size()) << result.out;
        EXPECT_EQ(seen.arguments, expected) << result.out;
        expect_nothing_left(temp);
        remove_tree(temp);
    }
}

// Command lines as a user's shell or another program may write them, not quoted the
// way the launcher quotes: run_code gets exactly what the system's own splitter
// (CommandLineToArgvW) makes of the line, behind the module file name.
TEST(Arguments, RawCommandLinesArriveAsTheSystemSplitsThem) {
    const std::wstring raw_arguments[] = {
        L"a\"b\"c",                  // quotes inside a word
        L"\"unterminated quote",     // runs to the end of the line
        L"\"ends in a backslash\\",  // unterminated, a backslash at the end
        L"a\\\\\"b c\"",             // two backslashes before a quote: one, and a quote that opens
        L"a\\\\\\\"b c",             // three before a quote: one, and a literal quote
        L"a\\\\b c\\\\",             // backslashes not before a quote stay as they are
        L"\"\"\"triple\"\"\" x",     // quotes doubled inside quotes
        L"\"\" \"\" end",            // empty arguments
        L"  lead\t\ttabs  trail  ",  // runs of blanks and tabs
        L"\"a \"\"b\"\" c\"",        // "" inside quotes
    };
    for (const std::wstring& arguments : raw_arguments) {
        const std::wstring line = L"\"" + probe_exe() + L"\" " + arguments;
        int count = 0;
        wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(split, nullptr);
        std::vector<std::wstring> expected(split, split + count);
        LocalFree(split);
        expected[0] = probe_exe();

        std::wstring temp = make_fresh_directory(L"raw_args");
        process_options options = isolated_run(temp, L"report");
        options.raw_command_line = line;
        process_result result = run_process(probe_exe(), {}, options);
        ASSERT_EQ(result.exit_code, 0u) << narrow(line) << " " << result.err;
        EXPECT_EQ(first_probe_report(result.out).arguments, expected) << narrow(line);
        expect_nothing_left(temp);
        remove_tree(temp);
    }
}

TEST(Arguments, ModuleFileNameWithBlanksArrivesWhole) {
    std::wstring folder = make_fresh_directory(L"blanks") + L"\\a folder";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    std::wstring exe = folder + L"\\the app.exe";
    ASSERT_TRUE(CopyFileW(probe_exe().c_str(), exe.c_str(), FALSE));
    std::wstring temp = make_fresh_directory(L"blanks_temp");
    process_result result = run_process(exe, {exe}, isolated_run(temp, L"report"));
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    probe_report seen = first_probe_report(result.out);
    EXPECT_EQ(seen.arguments, std::vector<std::wstring>{exe});
    EXPECT_EQ(seen.env["TORVEL_ONEFILE_DIRECTORY"], narrow(folder));
    expect_nothing_left(temp);
    remove_tree(temp);
    remove_tree(folder_of(folder));
}

// The child's line is the module file name (quoted if need be), a space and the
// argument. The parent's own line can be shorter, since its argument 0 is whatever the
// caller wrote there. The system carries at most 32766 units to a new process (Windows
// refuses a longer line, Wine drops its last unit): the launcher refuses a longer line
// itself, with a report and before any child starts.
TEST(Arguments, LineOf32766UnitsArrivesWholeAndOneMoreIsRefusedWithAReport) {
    std::wstring module_form = quote_for_command_line(probe_exe());
    std::size_t exact = 32766 - module_form.size() - 1;
    for (std::size_t length : {exact - 1, exact, exact + 1}) {
        SCOPED_TRACE("line of " + std::to_string(length - exact + 32766) + " units");
        std::wstring temp = make_fresh_directory(L"bound");
        std::wstring marker_folder = make_fresh_directory(L"bound_marker");
        std::wstring marker = marker_folder + L"\\ran";
        process_options options = isolated_run(temp, L"touch=" + marker + L";report");
        std::wstring argument(length, L'a');
        options.raw_command_line = L"p " + argument;
        process_result result = run_process(probe_exe(), {}, options);
        if (length <= exact) {
            EXPECT_EQ(result.exit_code, 0u) << result.err;
            probe_report seen = first_probe_report(result.out);
            ASSERT_EQ(seen.arguments.size(), 2u);
            EXPECT_EQ(seen.arguments[0], probe_exe());
            EXPECT_EQ(seen.arguments[1].size(), length);
            EXPECT_TRUE(seen.arguments[1] == argument);
            expect_nothing_left(temp);
            remove_tree(temp);
        } else {
            EXPECT_EQ(result.exit_code, 2u) << std::hex << result.exit_code;
            EXPECT_EQ(result.out,
                      "Error, the child's command line would be longer than 32766 characters.\r\n");
            EXPECT_EQ(result.err, "");
            EXPECT_FALSE(file_exists(marker)) << "a child ran";
            // A fatal report while starting the child still cleans up.
            expect_nothing_left(temp);
            remove_tree(temp);
        }
        remove_tree(temp);
        remove_tree(marker_folder);
    }
}

// --- The run's folder ---------------------------------------------------------------

// A program that watches the temporary folder puts a link named data, to a folder
// elsewhere, into the fresh run folder while it is being unpacked: the launcher refuses
// the name (it did not make that folder) and writes nothing through the link.
TEST(RunFolder, LinkPlantedInTheFreshFolderIsNeverWrittenThrough) {
    std::wstring outside = make_fresh_directory(L"planted_outside");
    ASSERT_TRUE(plant_canaries(outside));
    write_file_bytes(outside + L"\\greeting.txt", "the user's own file");
    bool planted = false;
    for (int attempt = 0; attempt < 3 && !planted; ++attempt) {
        std::wstring temp = make_fresh_directory(L"planted_temp");
        std::wstring link;
        std::thread watcher([&] {
            for (DWORD start = GetTickCount(); GetTickCount() - start < 30000;) {
                for (const auto& [name, is_directory] : list_directory(temp)) {
                    if (is_directory && name.rfind(L"onefile_", 0) == 0) {
                        link = temp + L"\\" + name + L"\\data";
                        // In place only when what is there now is a link (too late, ln puts it
                        // inside the launcher's own data\ instead).
                        planted = make_symbolic_link(link, outside) &&
                                  (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
                        return;
                    }
                }
            }
        });
        process_result result =
            run_process(build_artifact(L"tests/supervise/planted_link.exe"), {L"x"},
                        isolated_run(temp, L"touch=" + temp + L"\\ran"));
        watcher.join();
        if (planted) {
            EXPECT_EQ(result.exit_code, 2u) << result.err;
            EXPECT_EQ(result.err, "Error, failed to open '" + narrow(link) +
                                      "\\greeting.txt' for writing.\r\n");
            EXPECT_FALSE(file_exists(temp + L"\\ran")) << "the main library ran";
        }
        if (!link.empty()) remove_tree_with_links(link.substr(0, link.size() - 5));
        remove_tree(temp);
    }
    ASSERT_TRUE(planted) << "the link was never planted in time";
    EXPECT_EQ(read_file_bytes(outside + L"\\greeting.txt"), "the user's own file");
    for (const std::string& damage : canary_damage(outside)) ADD_FAILURE() << damage;
    remove_canaries(outside);
    remove_tree(outside);
}

// --- Exit status -----------------------------------------------------------------

TEST(ExitStatus, RunCodesResultComesBackInAll32Bits) {
    const struct {
        const wchar_t* returned;
        std::uint32_t status;
    } cases[] = {
        {L"0", 0},
        {L"3", 3},  // the status of an abnormal end elsewhere
        {L"255", 255},
        {L"256", 256},  // beyond the 8 bits that some shells keep
        {L"2147483647", 0x7FFFFFFF},
        {L"2147483648", 0x80000000},
        {L"3221225786", 0xC000013A},  // the status of an end by Ctrl+C, passed on as any
        {L"4294967295", 0xFFFFFFFF},  // run_code's -1
    };
    for (const auto& c : cases) {
        std::wstring temp = make_fresh_directory(L"status");
        process_result result = run_process(
            probe_exe(), {probe_exe()}, isolated_run(temp, L"exit=" + std::wstring(c.returned)));
        EXPECT_EQ(result.exit_code, c.status) << narrow(c.returned) << " " << result.err;
        expect_nothing_left(temp);
        remove_tree(temp);
    }
}

TEST(ExitStatus, ChildThatCrashesGivesTheSystemsCrashCode) {
    std::wstring temp = make_fresh_directory(L"crash");
    process_result result = run_process(probe_exe(), {probe_exe()}, isolated_run(temp, L"crash"));
    EXPECT_EQ(result.exit_code, 0xC0000005u) << std::hex << result.exit_code;
    expect_nothing_left(temp);
    remove_tree(temp);
}

// --- Hand-over failures ------------------------------------------------------------

// "<message> ([Error <code>] <text>)" and a line break, nothing else. The runtime's
// standard streams are in text mode: each "\n" goes out as "\r\n".
void expect_system_report(const std::string& err, const std::string& message, int code) {
    std::string head = message + " ([Error " + std::to_string(code) + "] ";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_GT(err.size(), head.size() + 2) << "no system text: " << err;
    EXPECT_EQ(err.substr(err.size() < 3 ? 0 : err.size() - 3), ")\r\n") << err;
}

TEST(HandOver, FirstRecordThatIsNoLibraryFailsToLoad) {
    std::wstring temp = make_fresh_directory(L"not_a_library");
    process_result result = run_process(build_artifact(L"tests/supervise/not_a_library.exe"),
                                        {L"x"}, isolated_run(temp, L""));
    EXPECT_EQ(result.exit_code, 2u);
    expect_system_report(result.err, "Error, load DLL.", ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(result.out, "");
    expect_nothing_left(temp);  // the child failed; the parent still cleaned up
    remove_tree(temp);
}

TEST(HandOver, MainLibraryGoneBeforeTheLoadIsReportedWithTheSystemsCode) {
    // run_code moves its own library away and starts the executable again: that process
    // finds the parent alive, takes the child role and loads from the target directory.
    std::wstring temp = make_fresh_directory(L"library_gone");
    process_options options =
        isolated_run(temp, L"move-library=moved.dll;spawn-status=TORVEL_TEST_INNER");
    options.environment[L"TORVEL_TEST_INNER"] = L"touch=" + temp + L"\\ran";
    process_result result = run_process(probe_exe(), {probe_exe()}, options);
    EXPECT_EQ(result.out, "spawn-status 2\n");
    expect_system_report(result.err, "Error, load DLL.", ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(result.exit_code, 0u);  // the first child's own result
    expect_nothing_left(temp);        // the moved library went with the tree
    remove_tree(temp);
}

TEST(HandOver, LibraryWithoutRunCodeIsReported) {
    std::wstring temp = make_fresh_directory(L"no_run_code");
    process_result result = run_process(build_artifact(L"tests/supervise/no_run_code.exe"), {L"x"},
                                        isolated_run(temp, L""));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, DLL entry point not found.\r\n");
    EXPECT_EQ(result.err, "");
    expect_nothing_left(temp);
    remove_tree(temp);
}

TEST(HandOver, DependencyInsideTheTargetDirectoryIsFound) {
    std::wstring temp = make_fresh_directory(L"dependency_inside");
    process_result result = run_process(build_artifact(L"tests/supervise/dependency_inside.exe"),
                                        {L"x"}, isolated_run(temp, L""));
    EXPECT_EQ(result.exit_code, 42u) << result.err;  // the dependency's value
    expect_nothing_left(temp);
    remove_tree(temp);
}

TEST(HandOver, DependencyOnlyBesideTheExecutableIsNotFound) {
    // The executable, with the dependency next to it, which is also the current
    // directory and the first directory of the search path.
    std::wstring folder = make_fresh_directory(L"dependency_outside");
    std::wstring exe = folder + L"\\app.exe";
    ASSERT_TRUE(CopyFileW(build_artifact(L"tests/supervise/dependency_outside.exe").c_str(),
                          exe.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(build_artifact(L"fixtures/torvel_dependency.dll").c_str(),
                          (folder + L"\\torvel_dependency.dll").c_str(), FALSE));
    std::wstring temp = make_fresh_directory(L"dependency_outside_temp");
    process_options options = isolated_run(temp, L"");
    options.current_directory = folder;
    wchar_t path[32768];
    DWORD n = GetEnvironmentVariableW(L"PATH", path, 32768);
    options.environment[L"PATH"] = folder + L";" + std::wstring(path, n);
    process_result result = run_process(exe, {exe}, options);
    EXPECT_EQ(result.exit_code, 2u);
    expect_system_report(result.err, "Error, load DLL.", ERROR_MOD_NOT_FOUND);
    expect_nothing_left(temp);
    remove_tree(temp);
    remove_tree(folder);
}

TEST(HandOver, TargetDirectoryStaysAnAddedLibraryDirectoryForRunCode) {
    std::wstring temp = make_fresh_directory(L"added_directory");
    process_result result =
        run_process(build_artifact(L"tests/supervise/probe_with_library.exe"), {L"x"},
                    isolated_run(temp, L"load-from-added=torvel_dependency.dll"));
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out, "load-from-added ok\n");
    expect_nothing_left(temp);
    remove_tree(temp);
}

// --- Environment -----------------------------------------------------------------

TEST(Environment, RunCodeSeesTheVariablesArgumentsAndDirectoryThatTheParentSet) {
    std::wstring temp = make_fresh_directory(L"environment");
    process_options options = isolated_run(temp, L"report");
    // Values from an earlier run, which the parent must replace or remove.
    options.environment[L"TORVEL_ONEFILE_PARENT"] = L"not a process";
    options.environment[L"TORVEL_ONEFILE_START"] = L"stale";
    options.environment[L"TORVEL_ONEFILE_TIME_US"] = L"999999";
    options.environment[L"TORVEL_ONEFILE_RANDOM"] = L"stale";
    options.environment[L"TORVEL_ONEFILE_DIRECTORY"] = L"C:\\stale";
    options.environment[L"TORVEL_ORIGINAL_ARGV0"] = L"stale.exe";
    // Started the way a shell would from the build folder: a relative name in
    // another letter case.
    std::wstring build_folder = folder_of(folder_of(probe_exe()));
    options.current_directory = build_folder;
    options.raw_command_line = L"fixtures\\PROBE.exe first";
    process_result result = run_process(probe_exe(), {}, options);
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    probe_report seen = first_probe_report(result.out);

    EXPECT_EQ(seen.arguments, (std::vector<std::wstring>{probe_exe(), L"first"}));
    EXPECT_EQ(seen.env["TORVEL_ORIGINAL_ARGV0"], "fixtures\\PROBE.exe");
    EXPECT_EQ(seen.env["TORVEL_ONEFILE_DIRECTORY"], narrow(folder_of(probe_exe())));
    EXPECT_EQ(seen.env["TORVEL_ONEFILE_PARENT"], std::to_string(result.process_id));
    EXPECT_NE(seen.pid, std::to_string(result.process_id));
    EXPECT_EQ(seen.env["TORVEL_ONEFILE_START"], "(absent)");
    const std::string& time_us = seen.env["TORVEL_ONEFILE_TIME_US"];
    const std::string& random = seen.env["TORVEL_ONEFILE_RANDOM"];
    EXPECT_EQ(time_us.size(), 6u);
    EXPECT_EQ(random.size(), 11u);
    // The variables name the target directory, which holds the main library.
    EXPECT_EQ(widen(seen.lib), temp + L"\\onefile_" + std::to_wstring(result.process_id) + L"_" +
                                   widen(time_us) + L"_" + widen(random) + L"\\probe.dll");
    // The child runs in the parent's current directory.
    EXPECT_EQ(widen(seen.cwd), build_folder);
    expect_nothing_left(temp);
    remove_tree(temp);
}

// --- Clean-up --------------------------------------------------------------------

bool wait_for(const std::wstring& path, unsigned timeout_ms = 30000) {
    for (ULONGLONG end = GetTickCount64() + timeout_ms; GetTickCount64() < end; Sleep(5)) {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    }
    return false;
}

TEST(CleanUp, FileHeldOpenElsewhereMakesItGiveUpWhileTheStatusStaysTheChilds) {
    std::wstring temp = make_fresh_directory(L"held");
    std::wstring markers = make_fresh_directory(L"held_markers");
    std::wstring started = markers + L"\\started", holding = markers + L"\\holding",
                 ending = markers + L"\\ending";
    // run_code waits until another process holds a file in the target directory.
    process_options options = isolated_run(
        temp, L"touch=" + started + L";wait=" + holding + L";touch=" + ending + L";exit=7");
    process_result result;
    ULONGLONG ended_at = 0;
    std::thread run([&] {
        result = run_process(probe_exe(), {probe_exe()}, options);
        ended_at = GetTickCount64();
    });

    HANDLE holder = nullptr;
    std::wstring held;
    if (wait_for(started)) {
        std::vector<std::wstring> left = names_in(temp);
        if (left.size() == 1) {
            held = temp + L"\\" + left[0] + L"\\held.bin";
            std::wstring program = build_artifact(L"bin/child_helper.exe");
            std::wstring line =
                quote_for_command_line(program) + L" hold " + quote_for_command_line(held);
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION info{};
            if (create_process(program.c_str(), line.data(), FALSE, 0, nullptr, nullptr, &startup,
                               &info)) {
                CloseHandle(info.hThread);
                holder = info.hProcess;
            }
        }
    }
    bool is_held = holder != nullptr && wait_for(held, 10000);
    write_file_bytes(holding, "");  // lets run_code go on, held or not
    bool ending_seen = wait_for(ending);
    ULONGLONG child_ending_at = GetTickCount64();
    run.join();
    if (holder != nullptr) {
        TerminateProcess(holder, 0);
        WaitForSingleObject(holder, INFINITE);
        CloseHandle(holder);
    }
    ASSERT_TRUE(is_held) << "no process held a file in the target directory";
    ASSERT_TRUE(ending_seen);
    EXPECT_EQ(result.exit_code, 7u) << result.err;
    // 21 attempts with 20 pauses of 100 ms between them.
    EXPECT_GE(ended_at - child_ending_at, 1800u);
    EXPECT_TRUE(file_exists(held)) << "the target directory was removed after all";
    remove_tree(temp);
    remove_tree(markers);
}

}  // namespace
