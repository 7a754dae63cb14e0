// Unpacking end to end: what a packed executable writes into its target directory,
// read back through the probe while the child runs, and what a refused record leaves
// (nothing: a fatal report removes the folder). Fixtures: fixtures.py.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "tests/payload/payload_runs.h"
#include "tests/support/files.h"
#include "tests/support/outcomes.h"
#include "tests/support/process.h"

namespace {

// Five components of 200 units, then a last one ending in ".txt": total units in all.
std::wstring long_name(std::size_t total) {
    std::wstring name;
    for (int i = 0; i < 5; ++i) name += std::wstring(200, L'n') + L"\\";
    return name + std::wstring(total - name.size() - 4, L'x') + L".txt";
}

std::wstring repeated(const std::wstring& part, std::size_t times) {
    std::wstring out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// A refused or failing record ended the run, and the clean-up at its fatal report removed
// the run folder: nothing is left in the temporary folder or the current directory.
void expect_nothing_left(const packed_run& run) {
    EXPECT_TRUE(run.temp_entries.empty()) << run.temp_entries.size() << " entries in TEMP";
    EXPECT_TRUE(run.cwd_entries.empty());
}

std::string spawn_status_line(const std::string& out) {
    std::size_t at = out.find("spawn-status ");
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

TEST(Extraction, TreeIsWrittenByteExact) {
    std::map<std::wstring, std::string> files{
        {L"probe.dll", probe_library_bytes()},
        {L"a\\b\\c\\three.txt", "three levels down"},
        {L"twice.txt", "later"},  // the later record replaces the longer earlier one
        // "Case\" and "case\" are two cache entries but one directory on disk.
        {L"Case\\upper.txt", "upper"},
        {L"Case\\lower.txt", "lower"},
        {L"astral_\xD83D\xDE00\xD801\xDC37.txt", "astral"},
        {L"\xD83D\xDCC1\\inside.txt", "inside an astral directory"},
    };
    for (auto [size, seed] : {std::pair<std::size_t, std::uint32_t>{0, 0},
                              {1, 2},
                              {32767, 3},
                              {32768, 4},
                              {32769, 5},
                              {65536, 6},
                              {1048579, 7}}) {
        files[L"size_" + std::to_wstring(size)] = pseudo_random(size, seed);
    }
    packed_run run = run_fixture(L"tree", L"list");
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(listing_difference(expected_tree(files), parse_listing(run.result.out)), "");
    EXPECT_TRUE(run.temp_entries.empty()) << "the target directory was not removed";
}

// A name of 1023 units in 200-unit components, and one of 1023 units that nests 511
// directories, all of them missing (making them must not exhaust the stack); the clean-up
// removes paths this long too.
TEST(Extraction, LongestNamesAndDeepestNesting) {
    const std::wstring longest = long_name(1023);
    const std::wstring deepest = repeated(L"d\\", 511) + L"f";
    ASSERT_EQ(deepest.size(), 1023u);
    packed_run run = run_fixture(L"longest_names", L"list");
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.err;
    std::map<std::wstring, std::string> files{{L"probe.dll", probe_library_bytes()},
                                              {longest, "longest name"},
                                              {deepest, "deepest nesting"}};
    EXPECT_EQ(listing_difference(expected_tree(files), parse_listing(run.result.out)), "");
    EXPECT_TRUE(run.temp_entries.empty()) << "the target directory was not removed";
}

// Reads of a name unit, a size field and the end marker that straddle decode-window
// refills (window_boundaries() in fixtures.py places the boundaries).
TEST(Extraction, RecordFieldsAcrossDecodeWindowBoundaries) {
    const std::size_t window = 131072;
    auto record_bytes = [](const std::wstring& name, std::size_t size) {
        return 2 * (name.size() + 1) + 8 + size;
    };
    std::map<std::wstring, std::string> files{{L"probe.dll", probe_library_bytes()}};
    std::size_t position = record_bytes(L"probe.dll", probe_library_bytes().size());
    struct boundary_case {
        char field;  // n: name, s: size field, r: record start, e: end marker
        std::size_t offset;
    };
    const boundary_case cases[] = {{'n', 3}, {'n', 4}, {'s', 1}, {'s', 7}, {'r', 0}, {'e', 1}};
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const std::wstring name = L"w\\r" + std::to_wstring(k) + L".bin";
        const std::wstring filler = L"w\\fill" + std::to_wstring(k);
        std::size_t into =
            cases[k].field == 's' ? 2 * (name.size() + 1) + cases[k].offset : cases[k].offset;
        std::size_t boundary = (position / window + 1) * window;
        if (boundary - into - position < record_bytes(filler, 0)) boundary += window;
        std::size_t filler_size = boundary - into - position - record_bytes(filler, 0);
        files[filler] = pseudo_random(filler_size, static_cast<std::uint32_t>(50 + k));
        position += record_bytes(filler, filler_size);
        if (cases[k].field == 'e') break;
        files[name] = pseudo_random(100, static_cast<std::uint32_t>(60 + k));
        position += record_bytes(name, 100);
    }
    packed_run run = run_fixture(L"window_boundaries", L"list");
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.err;
    EXPECT_EQ(listing_difference(expected_tree(files), parse_listing(run.result.out)), "");
    EXPECT_TRUE(run.temp_entries.empty()) << "the target directory was not removed";
}

TEST(Extraction, NamesLeavingTheTargetDirectoryAreRefusedWithTheOpenFailure) {
    struct refused_case {
        const wchar_t* fixture;
        const wchar_t* name;
    };
    for (const refused_case& c : {
             refused_case{L"refused_absolute", L"C:\\torvel_refused_x"},
             refused_case{L"refused_drive_relative", L"C:torvel_refused_x"},
             refused_case{L"refused_leading_backslash", L"\\torvel_refused_x"},
             refused_case{L"refused_leading_slash", L"/torvel_refused_x"},
             refused_case{L"refused_stream", L"a:b"},
             refused_case{L"refused_dotdot", L".."},
             refused_case{L"refused_dot", L"."},
             refused_case{L"refused_empty_component", L"a\\\\b"},
             refused_case{L"refused_slash_dotdot", L"a/../b"},
             refused_case{L"refused_climb", L"a\\..\\..\\torvel_refused_x"},
             refused_case{L"refused_dot_component", L"a\\.\\b"},
             refused_case{L"refused_trailing_slash", L"a/"},
             refused_case{L"refused_astral_climb",
                          L"\xD83D\xDE00\\..\\..\\torvel_refused_x"},  // shown in UTF-8
             refused_case{L"name_trailing_backslash", L"dir\\"},
         }) {
        SCOPED_TRACE(narrow(c.fixture));
        bool outside_before =
            GetFileAttributesW(L"C:\\torvel_refused_x") != INVALID_FILE_ATTRIBUTES;
        packed_run run = run_fixture(c.fixture);
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_EQ(run.result.out, "");
        expect_nothing_left(run);
        std::wstring folder = run_folder_in_open_failure(run.result.err, run.temp);
        ASSERT_FALSE(folder.empty()) << run.result.err;
        EXPECT_EQ(run.result.err, open_failure(folder + L"\\" + c.name));
        if (!outside_before) {
            EXPECT_EQ(GetFileAttributesW(L"C:\\torvel_refused_x"), INVALID_FILE_ATTRIBUTES);
        }
    }
}

TEST(Extraction, RefusedFirstRecordMakesNothing) {
    packed_run run = run_fixture(L"refused_first_record");
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_TRUE(run.temp_entries.empty()) << "no directory may be made for a refused name";
    EXPECT_TRUE(run.cwd_entries.empty());
    // The report names the joined path: temp\onefile_<pid>_<time>_<random>\..\torvel_refused.dll
    const std::string prefix = "Error, failed to open '" + narrow(run.temp) + "\\onefile_";
    const std::string suffix = "\\..\\torvel_refused.dll' for writing.\r\n";
    const std::string& err = run.result.err;
    EXPECT_TRUE(err.size() > prefix.size() + suffix.size() && err.rfind(prefix, 0) == 0 &&
                err.compare(err.size() - suffix.size(), suffix.size(), suffix) == 0)
        << err;
}

// The same check in the child role. An instance of the executable held by this test as
// its debugger at the loader's initial breakpoint stands in for the parent: it runs the
// same file and has not read its attached data yet. The child's report names the
// directory that the inherited variables give, which tells the child role from a parent
// of its own.
TEST(Extraction, ChildRoleRefusesAFirstNameLeavingTheTargetDirectory) {
    std::wstring program = build_artifact(L"tests/payload/refused_first_record.exe");
    std::wstring line = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION parent{};
    ASSERT_TRUE(create_process(program.c_str(), line.data(), FALSE, DEBUG_ONLY_THIS_PROCESS,
                               nullptr, nullptr, &startup, &parent));
    bool held = false;
    for (DEBUG_EVENT event{}; !held && WaitForDebugEvent(&event, 30000);) {
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT)
            CloseHandle(event.u.CreateProcessInfo.hFile);
        if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) CloseHandle(event.u.LoadDll.hFile);
        if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
            event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
            held = true;  // left unanswered: the process stays stopped
        } else {
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        }
    }
    ASSERT_TRUE(held) << "no initial breakpoint";
    process_options options;
    options.environment[L"TORVEL_ONEFILE_PARENT"] = std::to_wstring(parent.dwProcessId);
    options.environment[L"TORVEL_ONEFILE_TIME_US"] = L"123456";
    options.environment[L"TORVEL_ONEFILE_RANDOM"] = L"child_role";
    packed_run run = run_fixture(L"refused_first_record", L"", options);
    TerminateProcess(parent.hProcess, 1);
    DebugActiveProcessStop(parent.dwProcessId);
    WaitForSingleObject(parent.hProcess, 30000);
    CloseHandle(parent.hProcess);
    CloseHandle(parent.hThread);
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_EQ(run.result.err,
              open_failure(run.temp + L"\\onefile_" + std::to_wstring(parent.dwProcessId) +
                           L"_123456_child_role\\..\\torvel_refused.dll"));
    EXPECT_TRUE(run.temp_entries.empty());
    EXPECT_TRUE(run.cwd_entries.empty());
}

TEST(Extraction, NameOf1024UnitsEndsAbnormally) {
    packed_run run = run_fixture(L"name_1024_units");
    EXPECT_NE(run.result.exit_code, 0u);
    EXPECT_NE(run.result.exit_code, 2u);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "");
    expect_nothing_left(run);
}

// The parent's target directory can't be made long enough for a joined path of 4095
// units: the temporary folder is read with a limit of MAX_PATH. The child role builds
// its record path the same way from inherited variables, so the probe pads
// TORVEL_ONEFILE_RANDOM to give the directory an exact length, and starts the
// executable again, which takes the child role (its parent runs the same file) and joins
// that directory with the first record's name "probe.dll" (9 units).
TEST(Extraction, JoinedPathOf4095UnitsIsAcceptedAnd4096EndsAbnormally) {
    const std::size_t name_units = 9;
    for (std::size_t joined : {4095u, 4096u}) {
        SCOPED_TRACE(joined);
        const std::wstring directory_units = std::to_wstring(joined - 1 - name_units);
        process_options options;
        options.environment[L"PAYLOAD_INNER"] = L"touch=never_run";
        packed_run run =
            run_fixture(L"probe_and_file",
                        L"pad-target=" + directory_units + L";spawn-status=PAYLOAD_INNER", options);
        EXPECT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
        // The probe's rebuilt directory matched the real one before it was padded.
        EXPECT_NE(run.result.out.find("pad-target matches " + narrow(directory_units)),
                  std::string::npos)
            << run.result.out;
        std::string status = spawn_status_line(run.result.out);
        if (joined == 4095) {
            // Accepted: the library path was formed and the load was tried (the padded
            // directory doesn't exist).
            EXPECT_EQ(status, "spawn-status 2");
            EXPECT_EQ(run.result.err.rfind("Error, load DLL.", 0), 0u) << run.result.err;
        } else {
            EXPECT_NE(status, "spawn-status 2");
            EXPECT_NE(status, "spawn-status 0");
            EXPECT_NE(status, "");
            EXPECT_EQ(run.result.err, "");
        }
        EXPECT_TRUE(run.temp_entries.empty());
        EXPECT_TRUE(run.cwd_entries.empty());
    }
}

TEST(Extraction, EmptyListMakesNoTargetDirectoryAndTheChildReportsNoMainLibrary) {
    packed_run run = run_fixture(L"empty_list");
    // The child's report; the parent passes its status on.
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_EQ(run.result.out, plain_report("Error, attached data holds no main library."));
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(run.temp_entries.empty());
    EXPECT_TRUE(run.cwd_entries.empty());
}

// A record whose size runs past the end of the stream, and one whose size needs all 64 bits
// (its low 32 bits alone would fit the content and go on to the next record): both end
// with the decode error once the stream is exhausted, and nothing is left.
TEST(Extraction, SizeBeyondTheStreamOrAbove4GiBEndsWithTheDecodeError) {
    for (const wchar_t* fixture : {L"size_beyond_stream", L"size_beyond_4gib"}) {
        SCOPED_TRACE(narrow(fixture));
        packed_run run = run_fixture(fixture);
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_EQ(run.result.out, plain_report("Error, couldn't decode attached data."));
        EXPECT_EQ(run.result.err, "");
        expect_nothing_left(run);
    }
}

// A large record that decodes far faster than it is written, then many small files: the
// decoding thread runs a full ring ahead, and every byte still lands in its own file.
TEST(Extraction, DecodingFarAheadOfTheWriterKeepsEveryByteInPlace) {
    packed_run run = run_fixture(L"far_ahead", L"list");
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.err;
    std::map<std::wstring, std::string> files{{L"probe.dll", probe_library_bytes()},
                                              {L"a_large.bin", std::string(64 << 20, '\0')}};
    for (std::uint32_t i = 0; i < 400; ++i) {
        wchar_t name[32];
        std::swprintf(name, 32, L"small\\%03u.txt", i);
        files[name] = pseudo_random(100 + i, 200 + i);
    }
    EXPECT_EQ(listing_difference(expected_tree(files), parse_listing(run.result.out)), "");
    EXPECT_TRUE(run.temp_entries.empty()) << "the target directory was not removed";
}

// The main library may lie in a subdirectory; the child loads it from there.
TEST(Extraction, MainLibraryInASubdirectory) {
    packed_run run = run_fixture(L"main_in_subdirectory", L"report;list");
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.err;
    const std::string& out = run.result.out;
    std::size_t at = out.find("lib ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string library = out.substr(at + 4, out.find('\n', at) - at - 4);
    const std::string tail = "\\bin\\probe.dll";
    EXPECT_EQ(library.rfind(narrow(run.temp) + "\\onefile_", 0), 0u) << library;
    EXPECT_TRUE(library.size() > tail.size() &&
                library.compare(library.size() - tail.size(), tail.size(), tail) == 0)
        << library;
    // Listed from the library's own directory.
    EXPECT_EQ(listing_difference(expected_tree({{L"probe.dll", probe_library_bytes()}}),
                                 parse_listing(out)),
              "");
}

// Directories are made from the first existing level down, above the target directory
// too: a temporary folder that doesn't exist yet is made with it.
TEST(Extraction, MissingTemporaryFolderIsMade) {
    const std::wstring base = scratch_directory(L"payload_missing");
    const std::wstring temp = base + L"\\not\\yet";
    process_options options;
    options.environment[L"TEMP"] = temp;
    options.environment[L"TMP"] = temp;
    packed_run run = run_fixture(L"probe_and_file", L"list", options);
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.err;
    EXPECT_EQ(listing_difference(
                  expected_tree({{L"probe.dll", probe_library_bytes()}, {L"other.txt", "other"}}),
                  parse_listing(run.result.out)),
              "");
    EXPECT_TRUE(directory_exists(temp));
    EXPECT_TRUE(list_directory(temp).empty()) << "the target directory was not removed";
}

// Past the cache's 1024 entries directories are still made, and asked for again.
TEST(DirectoryCacheCapacity, DirectoriesBeyondTheCacheAreStillMade) {
    packed_run run = run_fixture(L"cache_capacity", L"list");
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.err;
    std::map<std::wstring, std::string> files{{L"probe.dll", probe_library_bytes()}};
    for (unsigned i = 0; i < 1030; ++i) {
        std::wstring directory = L"c\\d" + std::to_wstring(10000 + i).substr(1) + L"\\";
        files.emplace(directory + L"one", "1");
        if (i >= 1015) files.emplace(directory + L"two", "2");
    }
    EXPECT_EQ(listing_difference(expected_tree(files), parse_listing(run.result.out)), "");
    EXPECT_TRUE(run.temp_entries.empty()) << "the target directory was not removed";
}

TEST(Extraction, FileWhereADirectoryIsExpectedIsAnOpenFailure) {
    packed_run run = run_fixture(L"file_as_directory");
    EXPECT_EQ(run.result.exit_code, 2u);
    std::wstring folder = run_folder_in_open_failure(run.result.err, run.temp);
    ASSERT_FALSE(folder.empty()) << run.result.err;
    EXPECT_EQ(run.result.err, open_failure(folder + L"\\f\\x.txt"));
    expect_nothing_left(run);
}

// A process started from within the running application takes the child role. Sent to
// another directory (a different random part) where the main library is missing, it
// reads the first name, fails to load it, and makes or writes nothing anywhere.
TEST(Extraction, ChildRoleReadsOnlyTheFirstNameAndTouchesNothing) {
    process_options options;
    options.environment[L"PAYLOAD_INNER"] = L"touch=never_run";
    packed_run run = run_fixture(
        L"probe_and_file",
        L"list;setenv=TORVEL_ONEFILE_RANDOM=elsewhere;spawn-status=PAYLOAD_INNER;list", options);
    EXPECT_EQ(run.result.exit_code, 0u);
    const std::string& out = run.result.out;
    std::size_t split = out.find("spawn-status ");
    ASSERT_NE(split, std::string::npos) << out;
    EXPECT_EQ(spawn_status_line(out), "spawn-status 2");
    EXPECT_EQ(run.result.err.rfind("Error, load DLL.", 0), 0u) << run.result.err;
    tree_listing expected =
        expected_tree({{L"probe.dll", probe_library_bytes()}, {L"other.txt", "other"}});
    EXPECT_EQ(listing_difference(expected, parse_listing(out.substr(0, split))), "");
    EXPECT_EQ(listing_difference(expected, parse_listing(out.substr(split))), "");
    // No directory "..._elsewhere" was made, and the parent removed its own.
    EXPECT_TRUE(run.temp_entries.empty());
    EXPECT_TRUE(run.cwd_entries.empty());
}
