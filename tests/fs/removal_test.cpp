// The removal of the target directory: the walk called directly on trees made here,
// then packed executables whose trees hold what once made the clean-up empty the
// user's current directory (folders whose paths reach and pass 260 units), links to
// canaries outside the tree, read-only files and a file held open by another process.
// Every call here runs with a current directory full of canaries.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bounded.h"
#include "base/run_state.h"
#include "fs/dead_runs.h"
#include "fs/run_token.h"
#include "fs/tree_removal.h"
#include "tests/support/canaries.h"
#include "tests/support/deep_chain.h"
#include "tests/support/files.h"
#include "tests/support/identity.h"
#include "tests/support/process.h"
#include "tests/support/symbolic_link.h"

namespace {

// A chain of folders below root whose deepest folder's path is exactly units long,
// with a read-only file in it. Long paths are made through "\\?\" names.
std::wstring make_chain(const std::wstring& root, std::size_t units, const std::wstring& tag) {
    std::wstring deepest;
    EXPECT_EQ(make_deep_chain(root, units, tag, &deepest), 0u);
    EXPECT_EQ(deepest.size(), units);
    return deepest;
}

// The removal of a tree that the test made, by the identity the tree has now (a run takes
// it from the folder it has just made).
removal_result remove_made_tree(const std::wstring& root) {
    return remove_directory_tree(root.c_str(), identity_at(root));
}

// Runs every test with a current directory of canaries, and a canary folder beside
// the trees that the tests remove; both must come through intact.
class TreeRemoval : public testing::Test {
  protected:
    void SetUp() override {
        wchar_t previous[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, previous);
        previous_directory_ = previous;
        current_ = make_fresh_directory(L"removal_cwd");
        beside_ = make_fresh_directory(L"removal_beside");
        ASSERT_TRUE(plant_canaries(current_));
        ASSERT_TRUE(plant_canaries(beside_));
        ASSERT_TRUE(SetCurrentDirectoryW(current_.c_str()));
    }
    void TearDown() override {
        SetCurrentDirectoryW(previous_directory_.c_str());
        for (const std::wstring& folder : {current_, beside_}) {
            for (const std::string& damage : canary_damage(folder)) ADD_FAILURE() << damage;
        }
    }
    std::wstring previous_directory_, current_, beside_;
};

TEST_F(TreeRemoval, OnlyCanonicalFullPathsAreAccepted) {
    const struct {
        const wchar_t* path;
        bool accepted;
    } cases[] = {
        {L"C:\\users\\me\\Temp\\onefile_1_000001_abcdefghijk", true},
        {L"c:\\x", true},
        {L"\\\\server\\share\\x", true},
        {L"\\\\?\\C:\\x\\y", true},
        {L"\\\\?\\UNC\\server\\share\\x", true},
        {L"", false},
        {L"x", false},  // relative to the current directory
        {L"x\\y", false},
        {L"\\x", false},  // relative to the current drive
        {L"C:x", false},  // relative to the drive's current directory
        {L"C:", false},
        {L"C:\\", false},               // a drive's root
        {L"\\\\server\\share", false},  // a share's root
        {L"\\\\server\\share\\", false},
        {L"\\\\?\\C:\\", false},
        {L"\\\\?\\UNC\\server\\share", false},
        {L"C:\\x\\..\\y", false},
        {L"C:\\x\\.\\y", false},
        {L"C:\\x\\..", false},
        {L"C:\\x\\\\y", false},  // an empty component
        {L"C:\\x\\", false},
        {L"C:\\x/y", false},
        {L"C:\\x:stream", false},
        {L"C:\\x\\*", false},
        {L"\\\\.\\C:\\x", false},  // a device path
        {L"\\\\?\\x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_canonical_full_path(c.path), c.accepted) << narrow(c.path);
    }
}

TEST_F(TreeRemoval, RelativeOrShortenedPathsRemoveNothing) {
    // Folders in the current directory named like the relative forms.
    CreateDirectoryW(L"sub", nullptr);
    write_file_bytes(current_ + L"\\sub\\kept.txt", "kept");
    for (const wchar_t* path : {L"sub", L".", L"", L"..\\sub", L"\\", L"C:"}) {
        EXPECT_EQ(remove_made_tree(path), removal_result::kept) << narrow(path);
    }
    EXPECT_TRUE(file_exists(current_ + L"\\sub\\kept.txt"));
}

TEST_F(TreeRemoval, DeepTreesAreRemovedWhole) {
    // Folder paths at, around and far past the classic 260-unit limit, all in one tree.
    std::wstring root = make_fresh_directory(L"removal_deep");
    std::vector<std::wstring> deepest;
    for (std::size_t units : {259u, 260u, 261u, 300u, 1070u, 4000u}) {
        deepest.push_back(make_chain(root, units, L"c" + std::to_wstring(units) + L"_"));
    }
    // A long file name under a shallow folder.
    CreateDirectoryW((root + L"\\shallow").c_str(), nullptr);
    write_file_bytes(L"\\\\?\\" + root + L"\\shallow\\" + std::wstring(250, L'f'), "long name");
    for (const std::wstring& path : deepest) ASSERT_TRUE(entry_exists(path + L"\\file.txt"));
    EXPECT_EQ(remove_made_tree(root), removal_result::gone);
    EXPECT_FALSE(entry_exists(root));
}

TEST_F(TreeRemoval, ReadOnlyFilesAndFoldersAreRemoved) {
    std::wstring root = make_fresh_directory(L"removal_read_only");
    CreateDirectoryW((root + L"\\folder").c_str(), nullptr);
    write_file_bytes(root + L"\\folder\\a.txt", "a");
    write_file_bytes(root + L"\\b.txt", "b");
    SetFileAttributesW((root + L"\\folder\\a.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW((root + L"\\b.txt").c_str(),
                       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW((root + L"\\folder").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(remove_made_tree(root), removal_result::gone);
    EXPECT_FALSE(entry_exists(root));
}

TEST_F(TreeRemoval, LinksToCanariesOutsideAreNeverFollowed) {
    std::wstring root = make_fresh_directory(L"removal_links");
    std::wstring empty = make_fresh_directory(L"removal_empty_target");
    CreateDirectoryW((root + L"\\nested").c_str(), nullptr);
    write_file_bytes(root + L"\\nested\\plain.txt", "plain");
    const struct {
        const wchar_t* link;
        std::wstring target;
        bool hard;
    } links[] = {
        {L"to_folder", beside_ + L"\\torvel_canary_folder", false},
        {L"nested\\to_current", current_, false},
        {L"to_read_only_file", beside_ + L"\\torvel_canary_read_only.txt", false},
        {L"nested\\to_file", current_ + L"\\torvel_canary.txt", false},
        {L"to_empty_folder", empty, false},
        // A hard link to a read-only file of the user: the file must stay read-only.
        {L"hard_to_read_only_file", beside_ + L"\\torvel_canary_read_only.txt", true},
    };
    for (const auto& l : links) {
        std::wstring link = root + L"\\" + l.link;
        ASSERT_TRUE(l.hard ? CreateHardLinkW(link.c_str(), l.target.c_str(), nullptr) != FALSE
                           : make_symbolic_link(link, l.target))
            << narrow(l.link);
    }

    removal_result result = remove_made_tree(root);
    EXPECT_TRUE(directory_exists(empty));
    EXPECT_FALSE(file_exists(root + L"\\nested\\plain.txt"));
    if (running_under_wine()) {
        // Wine deletes the target of a link it is told to delete: the links stay, and
        // with them the folders that hold them. So does the hard link to a read-only file
        // (Wine can't delete it without changing the file's attribute). No attempt can do
        // better: not worth a retry.
        EXPECT_EQ(result, removal_result::kept);
        for (const auto& l : links)
            EXPECT_TRUE(entry_exists(root + L"\\" + l.link)) << narrow(l.link);
        EXPECT_TRUE(remove_tree_with_links(root));
    } else {
        EXPECT_EQ(result, removal_result::gone);
        EXPECT_FALSE(entry_exists(root));
    }
    RemoveDirectoryW(empty.c_str());
}

// Folders of many files, with subfolders and links among them: the walk shares each folder's
// files and links with its workers, which must delete every plain file of the right folder in
// one pass and leave the links (and what they point to) alone.
TEST_F(TreeRemoval, FoldersOfManyFilesWithSubfoldersAndLinksAmongThemGoInOnePass) {
    std::wstring root = make_fresh_directory(L"removal_many");
    std::vector<std::wstring> folders = {root, root + L"\\a", root + L"\\a\\b", root + L"\\c"};
    std::vector<std::wstring> files;
    for (std::size_t f = 0; f < folders.size(); ++f) {
        CreateDirectoryW(folders[f].c_str(), nullptr);
        // Names of their own in each folder: an entry looked for in the wrong folder is not
        // found there, and stays where it is.
        for (int i = 0; i < 150; ++i) {
            files.push_back(folders[f] + L"\\f" + std::to_wstring(f) + L"_" + std::to_wstring(i) +
                            L".txt");
            write_file_bytes(files.back(), "plain");
        }
    }
    std::vector<std::wstring> links = {root + L"\\a\\to_file", root + L"\\a\\b\\to_folder"};
    ASSERT_TRUE(make_symbolic_link(links[0], beside_ + L"\\torvel_canary.txt"));
    ASSERT_TRUE(make_symbolic_link(links[1], beside_ + L"\\torvel_canary_folder"));

    removal_result result = remove_made_tree(root);
    for (const std::wstring& file : files) EXPECT_FALSE(file_exists(file)) << narrow(file);
    if (running_under_wine()) {
        EXPECT_EQ(result, removal_result::kept);  // the links stay (see above)
        for (const std::wstring& link : links) EXPECT_TRUE(entry_exists(link)) << narrow(link);
        EXPECT_FALSE(entry_exists(root + L"\\c"));
        EXPECT_TRUE(remove_tree_with_links(root));
    } else {
        EXPECT_EQ(result, removal_result::gone);
        EXPECT_FALSE(entry_exists(root));
    }
}

TEST_F(TreeRemoval, FileHeldOpenElsewhereStaysAndEverythingElseGoes) {
    std::wstring root = make_fresh_directory(L"removal_held");
    CreateDirectoryW((root + L"\\busy").c_str(), nullptr);
    CreateDirectoryW((root + L"\\free").c_str(), nullptr);
    write_file_bytes(root + L"\\free\\a.txt", "a");
    write_file_bytes(root + L"\\busy\\b.txt", "b");
    std::wstring held = root + L"\\busy\\held.txt";
    std::wstring helper = build_artifact(L"bin/child_helper.exe");
    std::wstring line = L"\"" + helper + L"\" hold \"" + held + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION holder{};
    ASSERT_TRUE(
        create_process(helper.c_str(), line.data(), FALSE, 0, nullptr, nullptr, &startup, &holder));
    for (int i = 0; i < 1000 && !file_exists(held); ++i) Sleep(10);
    ASSERT_TRUE(file_exists(held));

    // Held open: worth another attempt.
    EXPECT_EQ(remove_made_tree(root), removal_result::in_use);
    EXPECT_EQ(list_tree(root).size(), 1u);
    EXPECT_TRUE(file_exists(held));

    TerminateProcess(holder.hProcess, 0);
    WaitForSingleObject(holder.hProcess, INFINITE);
    CloseHandle(holder.hProcess);
    CloseHandle(holder.hThread);
    EXPECT_EQ(remove_made_tree(root), removal_result::gone);
    EXPECT_FALSE(entry_exists(root));
}

// The folder a run made, swapped for another folder before the clean-up: the root is
// checked by its identity on the handle it is opened by, and the other folder stays whole.
TEST_F(TreeRemoval, RootThatIsNotTheExpectedFolderIsLeftWhole) {
    std::wstring made = make_fresh_directory(L"removal_made");
    std::wstring other = make_fresh_directory(L"removal_other");
    write_file_bytes(other + L"\\kept.txt", "kept");
    file_identity made_identity;
    HANDLE handle = open_as_itself(made.c_str(), FILE_READ_ATTRIBUTES);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(identity_of(handle, &made_identity));
    CloseHandle(handle);
    ASSERT_TRUE(RemoveDirectoryW(made.c_str()));
    ASSERT_TRUE(MoveFileW(other.c_str(), made.c_str()));
    EXPECT_EQ(remove_directory_tree(made.c_str(), made_identity), removal_result::kept);
    EXPECT_TRUE(file_exists(made + L"\\kept.txt"));
    remove_tree(made);
    // A root that is not there at all: nothing was removed, which is not "gone" (a path spelled
    // otherwise than the folder the system made, "runs." for "runs", finds nothing).
    EXPECT_EQ(remove_directory_tree(made.c_str(), made_identity), removal_result::missing);
}

TEST_F(TreeRemoval, FileOrLinkAtTheRootIsLeftAlone) {
    std::wstring root = make_fresh_directory(L"removal_root");
    std::wstring file = root + L"\\file";
    write_file_bytes(file, "not a directory");
    EXPECT_EQ(remove_made_tree(file), removal_result::kept);
    EXPECT_TRUE(file_exists(file));
    std::wstring link = root + L"\\link";
    ASSERT_TRUE(make_symbolic_link(link, beside_));
    EXPECT_EQ(remove_made_tree(link), removal_result::kept);
    if (running_under_wine()) {
        EXPECT_TRUE(remove_tree_with_links(root));
    } else {
        RemoveDirectoryW(link.c_str());
        remove_tree(root);
    }
}

// A read-only file that can't be deleted (here an image mapped by this process, which the
// system refuses to delete) stays as it was: its attribute is not cleared for a deletion that
// then fails. The rest of the tree goes.
TEST_F(TreeRemoval, ReadOnlyFileThatStaysKeepsItsAttribute) {
    std::wstring root = make_fresh_directory(L"removal_mapped");
    wchar_t own[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
    const std::wstring image = root + L"\\image.exe";
    ASSERT_TRUE(CopyFileW(own, image.c_str(), TRUE));
    write_file_bytes(root + L"\\other.txt", "other");
    ASSERT_TRUE(SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_READONLY));
    HMODULE mapped = LoadLibraryExW(image.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(mapped, nullptr);
    removal_result result = remove_made_tree(root);
    const DWORD attributes = GetFileAttributesW(image.c_str());
    FreeLibrary(mapped);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // The system deleted a mapped image (its name only): nothing was left to keep.
        EXPECT_EQ(result, removal_result::gone);
    } else {
        EXPECT_NE(result, removal_result::gone);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY) << "the attribute was cleared";
        EXPECT_FALSE(entry_exists(root + L"\\other.txt"));
    }
    SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_NORMAL);
    remove_tree(root);
}

}  // namespace

// The proof that a run is over, for a folder whose name carries a process id: the run's token
// and the process's start time decide, never the id alone. Wine numbers every session's first
// process 32, so a first start meets the folders that the last session's first process left
// under its own id.
TEST(DeadRunProof, TheTokenAndTheStartTimeDecideNotTheIdAlone) {
    FILETIME created, exited, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    ULARGE_INTEGER start{};
    start.LowPart = created.dwLowDateTime;
    start.HighPart = created.dwHighDateTime;
    auto at = [&](long long offset_ms) {
        ULARGE_INTEGER t = start;
        t.QuadPart += static_cast<ULONGLONG>(offset_ms * 10000);
        return FILETIME{t.LowPart, t.HighPart};
    };
    const DWORD own = GetCurrentProcessId();
    const std::wstring held = L"onefile_" + std::to_wstring(own) + L"_222222_abcdefghijk";
    hold_run_token(held.c_str());
    struct proof_case {
        const char* what;
        std::wstring name;
        DWORD process_id;
        FILETIME folder_created;
        bool over;
    };
    const proof_case cases[] = {
        {"the own id, a folder made before this process started, no token",
         L"onefile_" + std::to_wstring(own) + L"_111111_abcdefghijk", own, at(-5000), true},
        {"the own id, a folder made after this process started",
         L"onefile_" + std::to_wstring(own) + L"_333333_abcdefghijk", own, at(5000), false},
        {"the own id, the token held", held, own, at(-5000), false},
    };
    for (const proof_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_is_over(c.name.c_str(), c.process_id, c.folder_created), c.over);
    }
}

// A dead run's folder (no token, no process of its id) from which a process that the run left
// running still runs its program: the sweep leaves it whole while the process runs, and
// removes it once the process has ended.
TEST(DeadRunSweep, AFolderThatAProcessStillRunsFromIsLeft) {
    const std::wstring temp = make_fresh_directory(L"sweep_running");
    DWORD unused = 0xFFFFFFF0;
    for (;; unused -= 4) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, unused);
        if (process == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) break;
        if (process != nullptr) CloseHandle(process);
    }
    const std::wstring folder =
        temp + L"\\onefile_" + std::to_wstring(unused) + L"_123456_abcdefghijk";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    write_file_bytes(folder + L"\\notes.txt", "notes");
    ASSERT_TRUE(CopyFileW(build_artifact(L"bin/child_helper.exe").c_str(),
                          (folder + L"\\helper.exe").c_str(), TRUE));
    started_process left_running =
        start_process(folder + L"\\helper.exe", {L"helper", L"sleep", L"60000", L"0"}, {});
    ASSERT_NE(left_running.process, nullptr);
    copy_bounded(target_directory, (temp + L"\\onefile_1_000000_AAAAAAAAAAA").c_str(),
                 path_capacity);
    sweep_dead_runs();
    EXPECT_TRUE(file_exists(folder + L"\\notes.txt")) << "swept while a process ran from it";
    EXPECT_TRUE(file_exists(folder + L"\\helper.exe"));
    TerminateProcess(static_cast<HANDLE>(left_running.process), 0);
    finish_process(left_running);
    sweep_dead_runs();
    EXPECT_EQ(list_directory(temp), (std::map<std::wstring, bool>{})) << "not swept once it ended";
    target_directory[0] = L'\0';
    remove_tree(temp);
}

namespace {

// --- packed executables, started the way a user would -----------------------------

struct run_in_temp {
    std::wstring temp;
    process_result result;
};

run_in_temp run_packed(const std::wstring& exe, const std::wstring& actions,
                       const std::wstring& current_directory = L"") {
    run_in_temp run;
    run.temp = make_fresh_directory(L"removal_temp");
    process_options options;
    options.environment[L"TEMP"] = run.temp;
    options.environment[L"TMP"] = run.temp;
    options.environment[L"TORVEL_TEST_PROBE"] = actions;
    options.current_directory = current_directory;
    run.result = run_process(exe, {exe}, options);
    return run;
}

// The one target directory left in temp, or empty when there is none.
std::wstring target_left(const std::wstring& temp) {
    std::map<std::wstring, bool> entries = list_directory(temp);
    return entries.empty() ? std::wstring() : temp + L"\\" + entries.begin()->first;
}

TEST(RemovalRun, PackedTreeWithPathsPastTheLimitIsRemovedAndNothingOutsideIsTouched) {
    // Seven nested 50-character folders, a 1023-unit name, a long file name: the tree
    // whose removal once emptied the current directory.
    run_in_temp run = run_packed(build_artifact(L"tests/supervise/deep_tree.exe"), L"exit=7");
    EXPECT_EQ(run.result.exit_code, 7u) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(list_directory(run.temp).empty()) << narrow(target_left(run.temp));
}

TEST(RemovalRun, FoldersTheApplicationMakesAroundTheLimitAreRemoved) {
    run_in_temp run =
        run_packed(build_artifact(L"fixtures/probe.exe"),
                   L"deep=259;deep=260;deep=261;deep=300;deep=1070;readonly=probe.dll;exit=3");
    EXPECT_EQ(run.result.exit_code, 3u) << run.result.err;
    EXPECT_EQ(run.result.out, "deep 259 ok\ndeep 260 ok\ndeep 261 ok\ndeep 300 ok\ndeep 1070 ok\n");
    EXPECT_TRUE(list_directory(run.temp).empty()) << narrow(target_left(run.temp));
}

TEST(RemovalRun, LinksTheApplicationMakesToCanariesOutsideAreNeverFollowed) {
    std::wstring current = make_fresh_directory(L"removal_run_cwd");
    plant_canaries(current);  // run_process plants them too; the links need them first
    run_in_temp run = run_packed(
        build_artifact(L"fixtures/probe.exe"),
        L"link=to_folder|" + current + L"\\torvel_canary_folder;" + L"link=to_file|" + current +
            L"\\torvel_canary_read_only.txt;" + L"link=to_current|" + current + L";exit=0",
        current);
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.err;
    EXPECT_EQ(run.result.out, "link ok\nlink ok\nlink ok\n");
    std::wstring left = target_left(run.temp);
    if (running_under_wine()) {
        // The links stay (see TreeRemoval.LinksToCanariesOutsideAreNeverFollowed), and
        // only they: the main library is gone.
        ASSERT_FALSE(left.empty());
        EXPECT_FALSE(entry_exists(left + L"\\probe.dll"));
        EXPECT_EQ(list_directory(left).size(), 3u);
        EXPECT_TRUE(remove_tree_with_links(left));
    } else {
        EXPECT_TRUE(left.empty()) << narrow(left);
    }
}

TEST(RemovalRun, FileHeldOpenByAnotherProcessStaysAlone) {
    std::wstring helper = build_artifact(L"bin/child_helper.exe");
    run_in_temp run =
        run_packed(build_artifact(L"fixtures/probe.exe"), L"hold=" + helper + L"|held.txt;exit=5");
    EXPECT_EQ(run.result.exit_code, 5u) << run.result.err;
    ASSERT_EQ(run.result.out.rfind("hold ", 0), 0u)
        << "out: " << run.result.out << " err: " << run.result.err
        << " exit: " << run.result.exit_code;
    DWORD holder_id = std::stoul(run.result.out.substr(5));
    std::wstring left = target_left(run.temp);
    ASSERT_FALSE(left.empty()) << "the held file was removed: out: " << run.result.out;
    std::map<std::wstring, std::uint64_t> files = list_tree(left);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, L"held.txt");
    HANDLE holder = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, holder_id);
    ASSERT_NE(holder, nullptr);
    TerminateProcess(holder, 0);
    WaitForSingleObject(holder, INFINITE);
    CloseHandle(holder);
    EXPECT_EQ(remove_made_tree(left), removal_result::gone);
}

}  // namespace
