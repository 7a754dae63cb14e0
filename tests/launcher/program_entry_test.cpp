// Executables whose record 0 is a program (torvel-pack --run), end to end: the probe as a
// console program (tests/fixtures/probe_program.cpp) and a GUI program that opens and closes a
// window, each started by the launcher as its child from the unpacked folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/console_events.h"
#include "tests/support/children.h"
#include "tests/support/files.h"
#include "tests/support/probe_runs.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

std::wstring program_exe() { return build_artifact(L"fixtures/probe_program.exe"); }
std::wstring window_exe() { return build_artifact(L"fixtures/window_program.exe"); }

std::wstring name_of(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

class ProgramEntry : public testing::Test {
  protected:
    void SetUp() override { temp_ = make_fresh_directory(L"program"); }
    void TearDown() override { remove_tree(temp_); }
    process_result run(const std::wstring& exe, const std::wstring& actions,
                       std::vector<std::wstring> typed, process_options options = {}) {
        process_options isolated = isolated_run(temp_, actions);
        isolated.environment.insert(options.environment.begin(), options.environment.end());
        isolated.input = options.input;
        isolated.current_directory = options.current_directory;
        isolated.detached = options.detached;
        isolated.new_console = options.new_console;
        return run_process(exe, typed, isolated);
    }
    std::wstring temp_;
};

// The program gets its unpacked path as argument 0 and the user's arguments after it
// unchanged, the current directory, the child's variables, and ends the run with its exit
// code in all 32 bits; the folder is gone afterwards.
TEST_F(ProgramEntry, ProgramSeesItsPathTheArgumentsAndTheChildsVariables) {
    const std::vector<std::vector<std::wstring>> argument_sets = {
        {},
        {L"two words", L"", L"quote\"inside", L"\"quoted\""},
        {L"back\\slash\\", L"\\\\\"", L"tab\there", L"C:\\dir with space\\"},
        {L"\u00e9t\u00e9", L"\u4e2d\u6587", L"\U0001F600", L"*.txt", L"a=b"},
    };
    const std::uint32_t codes[] = {0, 255, 0x80000000u, 0xFFFFFFFFu};
    std::wstring cwd = make_fresh_directory(L"program_cwd");
    for (std::size_t i = 0; i < argument_sets.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::wstring> typed = {L"typed name"};
        typed.insert(typed.end(), argument_sets[i].begin(), argument_sets[i].end());
        process_options options;
        options.current_directory = cwd;
        process_result result =
            run(program_exe(), L"report;exit=" + std::to_wstring(codes[i]), typed, options);
        EXPECT_EQ(result.exit_code, codes[i]) << result.err;
        probe_report seen = first_probe_report(result.out);
        ASSERT_EQ(seen.arguments.size(), typed.size()) << result.out;
        for (std::size_t a = 1; a < typed.size(); ++a) EXPECT_EQ(seen.arguments[a], typed[a]) << a;
        // Argument 0 is the unpacked program's full path, in a fresh folder of the run.
        EXPECT_EQ(narrow(seen.arguments[0]), seen.lib);
        EXPECT_EQ(name_of(widen(seen.lib)), L"probe_program.exe");
        std::wstring folder = folder_of(widen(seen.lib));
        EXPECT_EQ(folder_of(folder), temp_) << seen.lib;
        EXPECT_EQ(name_of(folder).rfind(L"onefile_" + std::to_wstring(result.process_id) + L"_", 0),
                  0u)
            << seen.lib;
        // Not the launcher: the program itself is the launcher's child.
        EXPECT_NE(seen.pid, std::to_string(result.process_id));
        EXPECT_EQ(seen.variable("TORVEL_ONEFILE_PARENT"), std::to_string(result.process_id));
        EXPECT_EQ(seen.variable("TORVEL_ONEFILE_DIRECTORY"), narrow(folder_of(program_exe())));
        EXPECT_EQ(seen.variable("TORVEL_ORIGINAL_ARGV0"), "typed name");
        EXPECT_NE(seen.variable("TORVEL_ONEFILE_RANDOM"), "(absent)");
        EXPECT_EQ(seen.cwd, narrow(cwd));
        expect_nothing_left(temp_);
    }
    remove_tree(cwd);
}

// The folder holds the program's files beside it, as packed: a program finds its DLLs and
// data next to argument 0.
TEST_F(ProgramEntry, ProgramRunsFromTheUnpackedFolderWithItsFiles) {
    process_result result = run(program_exe(), L"list", {program_exe()});
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_NE(result.out.find("file " + hex_units(L"probe_program.exe") + " "), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("file " + hex_units(L"torvel_dependency.dll") + " "),
              std::string::npos)
        << result.out;
    expect_nothing_left(temp_);
}

// Standard input and output are the ones the user gave the packed executable: here pipes.
TEST_F(ProgramEntry, StandardInputAndOutputPassThroughPipes) {
    std::string input;
    for (int line = 0; line < 2000; ++line)
        input += "line " + std::to_string(line) + " \xc3\xa9\r\n";
    process_options options;
    options.input = input;
    process_result result = run(program_exe(), L"copy-input;exit=3", {program_exe()}, options);
    EXPECT_EQ(result.exit_code, 3u) << result.err;
    EXPECT_EQ(result.out, input);
    expect_nothing_left(temp_);
}

// The program has a console exactly when the packed executable has one: started without one
// (DETACHED_PROCESS, as schedulers and GUI programs start tools), the program gets none, as it
// would unpacked; a console of its own would open a window for every call on Windows.
TEST_F(ProgramEntry, ProgramHasAConsoleOnlyWhenTheExecutableHasOne) {
    const struct {
        const char* what;
        bool detached;
        bool has_console;
    } cases[] = {
        {"started on a console", false, true},
        {"started without a console", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        process_options options;
        options.detached = c.detached;
        options.new_console = !c.detached;
        process_result result = run(program_exe(), L"console", {program_exe()}, options);
        EXPECT_EQ(result.exit_code, 0u) << result.err;
        EXPECT_EQ(result.out.find("console 0\n") == std::string::npos, c.has_console) << result.out;
        expect_nothing_left(temp_);
    }
}

// A process that the program starts outlives the run, as it would outlive any program.
TEST_F(ProgramEntry, ProcessThatTheProgramStartsOutlivesTheRun) {
    std::wstring helper = build_artifact(L"bin/child_helper.exe");
    process_result result =
        run(program_exe(), L"start=\"" + helper + L"\" sleep 3000 7", {program_exe()});
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    std::size_t at = result.out.find("started ");
    ASSERT_NE(at, std::string::npos) << result.out;
    DWORD id = std::stoul(result.out.substr(at + 8));
    HANDLE started = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(WaitForSingleObject(started, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "ended with the run";
    ASSERT_EQ(WaitForSingleObject(started, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeProcess(started, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(started);
    expect_nothing_left(temp_);
}

// The program starts the packed executable again, as the user knows it: the new process is
// the child role of the same run, and starts the program from the same folder; its exit code
// comes back to the program.
TEST_F(ProgramEntry, ProgramStartingThePackedExecutableAgainRunsFromTheSameFolder) {
    process_options options;
    options.environment[L"TORVEL_TEST_INNER"] = L"report;exit=9";
    process_result result =
        run(program_exe(), L"report;again=TORVEL_TEST_INNER;exit=4", {program_exe()}, options);
    EXPECT_EQ(result.exit_code, 4u) << result.err;
    std::vector<probe_report> reports = parse_probe_reports(result.out);
    ASSERT_EQ(reports.size(), 2u) << result.out;
    EXPECT_EQ(reports[1].lib, reports[0].lib);
    EXPECT_NE(reports[1].pid, reports[0].pid);
    EXPECT_EQ(reports[1].variable("TORVEL_ONEFILE_PARENT"), std::to_string(result.process_id));
    EXPECT_EQ(reports[1].variable("TORVEL_ONEFILE_RANDOM"),
              reports[0].variable("TORVEL_ONEFILE_RANDOM"));
    EXPECT_NE(result.out.find("again-status 9\n"), std::string::npos) << result.out;
    expect_nothing_left(temp_);
}

// A GUI-subsystem program: it makes its window, closes it, and its exit code is the run's.
TEST_F(ProgramEntry, GuiProgramOpensAndClosesAWindow) {
    std::wstring witness = temp_ + L"_window.txt";
    DeleteFileW(witness.c_str());
    process_result result = run(window_exe(), L"", {window_exe(), L"3000000000", witness});
    EXPECT_EQ(result.exit_code, 3000000000u) << result.err;
    std::string text = read_file_bytes(witness);
    EXPECT_EQ(text.rfind("window ", 0), 0u) << text;
    DeleteFileW(witness.c_str());
    expect_nothing_left(temp_);
}

// Ctrl+C reaches the program, which catches it and exits with its own code within the
// grace; one that takes longer is terminated and the run ends as interrupted.
TEST_F(ProgramEntry, CtrlCGivesTheProgramsCodeOrEndsAsInterrupted) {
    std::wstring markers = make_fresh_directory(L"program_markers");
    std::wstring started = markers + L"\\started";
    const struct {
        const wchar_t* on_ctrl;
        std::uint32_t status;
    } cases[] = {{L"on-ctrl=500:42", 42}, {L"on-ctrl=20000:42", interrupted_status_code}};
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.on_ctrl));
        DeleteFileW(started.c_str());
        driven_run run = drive(program_exe(), 1, L"file=" + started, temp_,
                               std::wstring(c.on_ctrl) + L";touch=" + started + L";sleep=30000");
        ASSERT_TRUE(run.launcher_ended) << run.driver.out << run.driver.err;
        ASSERT_TRUE(run.child_at_event) << run.driver.out;
        EXPECT_EQ(run.child_exit, c.status) << std::hex << run.child_exit;
        EXPECT_EQ(run.launcher_exit, c.status) << std::hex << run.launcher_exit;
        expect_nothing_left(temp_);
    }
    remove_tree(markers);
}

// A packed executable killed from outside leaves no program running: the program is in the
// launcher's job.
TEST_F(ProgramEntry, KilledParentLeavesNoProgramRunning) {
    std::wstring started = temp_ + L"_started";
    DeleteFileW(started.c_str());
    started_process run = start_process(program_exe(), {program_exe()},
                                        isolated_run(temp_, L"touch=" + started + L";sleep=60000"));
    ASSERT_NE(run.process, nullptr);
    for (int i = 0; i < 3000 && GetFileAttributesW(started.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(10);
    std::vector<HANDLE> children = open_children_of(run.id, SYNCHRONIZE);
    ASSERT_EQ(children.size(), 1u);
    HANDLE program = children[0];
    TerminateProcess(run.process, 0xDEAD);
    finish_process(run);
    EXPECT_EQ(WaitForSingleObject(program, 5000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the program outlived its killed launcher";
    CloseHandle(program);
    DeleteFileW(started.c_str());
    // The killed run's folder is the next start's sweep's, not this test's subject.
    for (const auto& [name, is_directory] : list_directory(temp_))
        remove_tree(temp_ + L"\\" + name);
}

}  // namespace
