// Faults from outside while the launcher runs: a temporary folder that can't take the
// target directory, a full disk, files of the target directory held open or made
// read-only, and the child or the parent killed.
//
// The file-system tests need mounts that only root can make: mounts.sh (run by ctest)
// mounts a small tmpfs and a read-only one and passes their Windows paths in
// TORVEL_FULL_DISK_TEMP and TORVEL_READONLY_TEMP; without them those tests are skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/robustness_support.h"
#include "tests/support/files.h"
#include "tests/support/outcomes.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// A launcher copy of its own in a fresh folder, so that its processes can be told apart
// in the process list by their image name.
struct scene {
    std::wstring dir, temp, exe, ready, go;
    scene(const std::wstring& label, const std::wstring& packed) {
        dir = make_fresh_directory(label);
        temp = dir + L"\\temp";
        CreateDirectoryW(temp.c_str(), nullptr);
        exe = dir + L"\\" + label + L".exe";
        copy_file(packed, exe);
        ready = dir + L"\\ready";
        go = dir + L"\\go";
    }
    std::wstring image() const { return exe.substr(exe.find_last_of(L'\\') + 1); }
    // The parent's and the child's process ids while both run.
    bool find_pair(std::uint32_t* parent, std::uint32_t* child) const {
        auto processes = processes_named(image());
        for (const process_entry& p : processes) {
            for (const process_entry& c : processes) {
                if (c.parent_id == p.id) {
                    *parent = p.id;
                    *child = c.id;
                    return true;
                }
            }
        }
        return false;
    }
    bool running(std::uint32_t id) const {
        for (const process_entry& p : processes_named(image())) {
            if (p.id == id) return true;
        }
        return false;
    }
    std::wstring only_target() const {
        auto found = onefile_directories(temp);
        return found.size() == 1 ? found[0] : std::wstring();
    }
    void signal_go() const { write_file_bytes(go, ""); }
};

bool kill_process(std::uint32_t id, UINT code) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) return false;
    BOOL done = TerminateProcess(process, code);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    return done != FALSE;
}

std::string listing(const std::wstring& root) {
    std::string text;
    for (const auto& [name, size] : list_tree(root)) text += " " + narrow(name);
    return text.empty() ? " (no files)" : text;
}

// ---- The temporary folder ----

TEST(TemporaryFolderFaults, AFolderThatCannotBeMadeEndsWithAReportNamingTheTargetDirectory) {
    struct fault {
        const char* what;
        std::wstring temp;  // relative to the scene's folder unless it has a drive
    };
    std::wstring drive = unused_drive();
    ASSERT_FALSE(drive.empty());
    const std::vector<fault> faults = {
        {"on a drive that is not mapped", drive + L"\\temp"},
        {"below a file", L"a_file\\temp"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        scene s(L"temp_fault", probe_executable());
        write_file_bytes(s.dir + L"\\a_file", "a file, not a folder");
        std::wstring temp =
            f.temp.size() > 1 && f.temp[1] == L':' ? f.temp : s.dir + L"\\" + f.temp;
        process_result r = run_process(s.exe, {s.exe}, isolated_run(temp, L"exit=4"));
        EXPECT_EQ(r.exit_code, 2u);
        EXPECT_EQ(r.out, "");
        std::string err = without_cr(r.err);
        if (std::string(f.what) == "below a file") {
            // The report names the part that is wrong: the file where a folder should be.
            EXPECT_EQ(err, "Error, couldn't make the run's folder: '" + narrow(s.dir) +
                               "\\a_file' is a file, not a folder.\n");
        } else {
            std::string prefix =
                "Error, couldn't create target directory '" + narrow(temp) + "\\onefile_";
            EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
            EXPECT_NE(err.find("' ([Error "), std::string::npos) << err;
        }
        EXPECT_EQ(read_file_bytes(s.dir + L"\\a_file"), "a file, not a folder");
        EXPECT_EQ(names_in(s.dir),
                  (std::vector<std::wstring>{L"a_file", L"temp", L"temp_fault.exe"}));
        EXPECT_TRUE(list_directory(s.temp).empty());
        remove_tree(s.dir);
    }
}

TEST(TemporaryFolderFaults, AMissingFolderIsMadeAndOutlivesTheRun) {
    // The directory creation climbs to the first level that exists and makes every level
    // below it; the clean-up removes the target directory only, not the levels above it.
    scene s(L"temp_missing", probe_executable());
    std::wstring temp = s.dir + L"\\missing\\deeper";
    process_result r = run_process(s.exe, {s.exe}, isolated_run(temp, L"exit=4"));
    EXPECT_EQ(r.exit_code, 4u) << r.out << r.err;
    EXPECT_TRUE(directory_exists(temp));
    EXPECT_TRUE(list_directory(temp).empty());
    remove_tree(s.dir);
}

// ---- Mounted file systems (mounts.sh) ----

// A disk that fills up while unpacking, in the default mode and in a cached first start
// (whose cache root the executable names in the temporary folder): the write-failure
// report, and nothing left. The fatal report's clean-up removes the run's folder, the file
// that filled the disk with it; the cached start's failed write removes its work folder
// and falls back to the default mode, which fails the same way. The cache root, made when
// missing, stays, empty.
TEST(FileSystemFaults, AFullDiskEndsWithTheUnpackFailureAndLeavesNothing) {
    const char* temp_text = std::getenv("TORVEL_FULL_DISK_TEMP");
    if (temp_text == nullptr) GTEST_SKIP() << "needs the small file system that mounts.sh makes";
    const std::wstring temp = widen(temp_text);
    const std::wstring cache_root = temp + L"\\torvel-cache";
    struct full_disk_case {
        const wchar_t* label;
        const wchar_t* fixture;
        bool cached;
    };
    for (const full_disk_case& c :
         {full_disk_case{L"full_disk", L"fill_disk", false},
          full_disk_case{L"full_disk_cached", L"cached_fill_disk", true}}) {
        SCOPED_TRACE(narrow(c.label));
        scene s(c.label, robustness_executable(c.fixture));
        process_options options = isolated_run(temp, L"exit=4");
        options.timeout_ms = 60000;
        auto started = std::chrono::steady_clock::now();
        process_result r = run_process(s.exe, {s.exe}, options);
        auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 2u);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(without_cr(r.err), "Error, couldn't unpack file to target path. ([Error 112] " +
                                         without_final_line_breaks(system_text(112)) + ")\n");
        EXPECT_TRUE(onefile_directories(temp).empty()) << "a run's folder was left behind";
        // The cached start got as far as its root.
        EXPECT_EQ(directory_exists(cache_root), c.cached);
        for (const auto& [name, is_directory] : list_directory(cache_root))
            ADD_FAILURE() << "the failed start left " << narrow(name) << " in the cache root";
        std::printf("%s: status %u after %.1f s: %s\n", narrow(c.label).c_str(), r.exit_code,
                    seconds, r.err.c_str());
        remove_tree(cache_root);
        remove_tree(s.dir);
    }
}

TEST(FileSystemFaults, AReadOnlyTemporaryFolderEndsWithAReportNamingTheTargetDirectory) {
    const char* temp_text = std::getenv("TORVEL_READONLY_TEMP");
    if (temp_text == nullptr)
        GTEST_SKIP() << "needs the read-only file system that mounts.sh makes";
    std::wstring temp = widen(temp_text);
    scene s(L"readonly_temp", probe_executable());
    process_result r = run_process(s.exe, {s.exe}, isolated_run(temp, L"exit=4"));
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "");
    std::string err = without_cr(r.err);
    EXPECT_EQ(
        err.rfind("Error, couldn't create target directory '" + narrow(temp) + "\\onefile_", 0), 0u)
        << err;
    EXPECT_NE(err.find("' ([Error 5] "), std::string::npos) << err;
    EXPECT_TRUE(list_directory(temp).empty());
    remove_tree(s.dir);
}

// ---- The clean-up ----

TEST(CleanupFaults, AFileHeldOpenThroughTheCleanupStaysAndTheStatusIsTheChilds) {
    scene s(L"held_open", robustness_executable(L"app_files"));
    auto run = run_in_background(
        s.exe, {s.exe}, isolated_run(s.temp, L"touch=" + s.ready + L";wait=" + s.go + L";exit=5"));
    ASSERT_TRUE(wait_until([&] { return file_exists(s.ready); }, 60000));
    std::wstring target = s.only_target();
    ASSERT_FALSE(target.empty());
    HANDLE held = CreateFileW((target + L"\\data\\held.txt").c_str(), GENERIC_READ,
                              0 /* no sharing */, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    s.signal_go();
    auto started = std::chrono::steady_clock::now();
    process_result r = run.get();
    auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.exit_code, 5u);
    EXPECT_EQ(r.out + r.err, "");
    // 21 attempts, then a silent return: the held file and its folder stay.
    EXPECT_TRUE(file_exists(target + L"\\data\\held.txt"));
    std::printf("held open: status %u after %.1f s; left behind:%s\n", r.exit_code, seconds,
                listing(target).c_str());
    CloseHandle(held);
    remove_tree(s.dir);
}

TEST(CleanupFaults, AFileReleasedWhileTheCleanupRetriesIsRemovedWithItsFolder) {
    scene s(L"released", robustness_executable(L"app_files"));
    auto run = run_in_background(
        s.exe, {s.exe}, isolated_run(s.temp, L"touch=" + s.ready + L";wait=" + s.go + L";exit=5"));
    ASSERT_TRUE(wait_until([&] { return file_exists(s.ready); }, 60000));
    std::wstring target = s.only_target();
    std::uint32_t parent = 0, child = 0;
    ASSERT_TRUE(s.find_pair(&parent, &child));
    HANDLE held = CreateFileW((target + L"\\data\\held.txt").c_str(), GENERIC_READ,
                              0 /* no sharing */, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    s.signal_go();
    ASSERT_TRUE(wait_until([&] { return !s.running(child); }, 60000));
    std::this_thread::sleep_for(400ms);
    // The parent is still in its clean-up, and the directory still stands.
    EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout);
    EXPECT_TRUE(directory_exists(target));
    CloseHandle(held);
    process_result r = run.get();
    EXPECT_EQ(r.exit_code, 5u);
    EXPECT_FALSE(directory_exists(target)) << listing(target);
    EXPECT_TRUE(list_directory(s.temp).empty());
    remove_tree(s.dir);
}

TEST(CleanupFaults, AFileMadeReadOnlyByTheApplicationIsRemovedWithTheFolder) {
    scene s(L"read_only", robustness_executable(L"app_files"));
    auto run = run_in_background(
        s.exe, {s.exe},
        isolated_run(s.temp, L"readonly=data\\locked.txt;readonly=readme.txt;touch=" + s.ready +
                                 L";wait=" + s.go + L";exit=6"));
    ASSERT_TRUE(wait_until([&] { return file_exists(s.ready); }, 60000));
    std::wstring target = s.only_target();
    for (const wchar_t* name : {L"\\data\\locked.txt", L"\\readme.txt"}) {
        EXPECT_TRUE(GetFileAttributesW((target + name).c_str()) & FILE_ATTRIBUTE_READONLY);
    }
    s.signal_go();
    process_result r = run.get();
    EXPECT_EQ(r.exit_code, 6u);
    EXPECT_EQ(r.out + r.err, "");
    auto left = onefile_directories(s.temp);
    EXPECT_TRUE(left.empty()) << "left behind:" << (left.empty() ? "" : listing(left[0]));
    remove_tree(s.dir);
}

// ---- Processes killed from outside ----

TEST(KilledProcesses, AChildKilledFromOutsideGivesItsStatusToTheParentWhichCleansUp) {
    scene s(L"child_killed", robustness_executable(L"app_files"));
    auto run = run_in_background(s.exe, {s.exe},
                                 isolated_run(s.temp, L"touch=" + s.ready + L";wait=" + s.go));
    ASSERT_TRUE(wait_until([&] { return file_exists(s.ready); }, 60000));
    std::uint32_t parent = 0, child = 0;
    ASSERT_TRUE(s.find_pair(&parent, &child));
    std::wstring target = s.only_target();
    ASSERT_TRUE(kill_process(child, 77));
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    process_result r = run.get();
    EXPECT_EQ(r.exit_code, 77u);
    EXPECT_FALSE(directory_exists(target));
    EXPECT_TRUE(processes_named(s.image()).empty());
    remove_tree(s.dir);
}

TEST(KilledProcesses, AKilledParentTakesItsChildAlongAndTheNextStartRemovesItsFolder) {
    // The child runs in a job that ends with the parent; the target directory stays on
    // disk until the next parent that starts proves the run dead and removes it.
    scene s(L"parent_killed", robustness_executable(L"app_files"));
    auto run = run_in_background(
        s.exe, {s.exe}, isolated_run(s.temp, L"touch=" + s.ready + L";wait=" + s.go + L";exit=9"));
    ASSERT_TRUE(wait_until([&] { return file_exists(s.ready); }, 60000));
    std::uint32_t parent = 0, child = 0;
    ASSERT_TRUE(s.find_pair(&parent, &child));
    std::wstring target = s.only_target();
    ASSERT_TRUE(kill_process(parent, 1));
    EXPECT_TRUE(wait_until([&] { return !s.running(child); }, 1000))
        << "the child outlived its parent";
    process_result r = run.get();
    EXPECT_EQ(r.exit_code, 1u);
    std::vector<std::wstring> files;
    for (const auto& [name, size] : list_tree(target)) files.push_back(name);
    EXPECT_EQ(files, (std::vector<std::wstring>{L"data\\held.txt", L"data\\locked.txt",
                                                L"probe.dll", L"readme.txt"}));
    process_result next = run_process(s.exe, {s.exe}, isolated_run(s.temp, L"exit=4"));
    EXPECT_EQ(next.exit_code, 4u) << next.err;
    EXPECT_FALSE(directory_exists(target));
    EXPECT_TRUE(onefile_directories(s.temp).empty());
    remove_tree(s.dir);
}

}  // namespace
