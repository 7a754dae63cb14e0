// Races against the clean-up and the sweeps: another program of the same user swaps the
// folder being removed for a link to a folder of canaries, and back, as fast as it can,
// while the removal walk removes the folder by its identity and the dead-runs sweep checks,
// renames and removes a dead run's folder, and the cache's sweep another build's folder.
// Whatever the timing, the canaries stay intact.
// Under Wine the swapper is a Unix shell loop (Wine's own calls can't make a link; see
// tests/support/symbolic_link.h); elsewhere there is none, and the test is skipped. The
// default suite runs a few rounds; TORVEL_LONG_TESTS=1 runs many (ctest label "long").
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "base/file_identity.h"
#include "base/run_state.h"
#include "cache/cache_folder.h"
#include "cache/cache_root.h"
#include "cache/old_builds.h"
#include "fs/dead_runs.h"
#include "fs/tree_removal.h"
#include "tests/robustness/robustness_support.h"
#include "tests/support/canaries.h"
#include "tests/support/identity.h"
#include "tests/support/process.h"
#include "tests/support/files.h"
#include "tests/support/symbolic_link.h"

namespace {

using symbolic_link_detail::run_unix;
using symbolic_link_detail::unix_argument;
using symbolic_link_detail::unix_name;

// A Unix shell loop that swaps folder for a link to target and back until stop exists,
// then makes done. Every step may fail (the folder may be gone, renamed or already a link):
// the loop goes on. rm without -r removes a link, never a folder.
class swapper {
  public:
    // exchange: instead, the folder and a link beside it are exchanged in one call
    // (renameat2 with RENAME_EXCHANGE) as fast as Python can, so that the folder's path is a
    // link half the time, and back to the folder at the end.
    swapper(const std::wstring& folder, const std::wstring& target, const std::wstring& work,
            bool exchange = false)
        : stop_(work + L"\\stop"), done_(work + L"\\done") {
        const std::string f = unix_name(folder), t = unix_name(target);
        const std::string stop = unix_name(stop_), done = unix_name(done_);
        if (exchange) {
            const std::string program =
                "import ctypes, os\n"
                "libc = ctypes.CDLL(None, use_errno=True)\n"
                "f, l = b'" +
                f + "', b'" + f +
                ".link'\n"
                "os.symlink('" +
                t +
                "', l)\n"
                "n = 0\n"
                "while not os.path.exists('" +
                stop +
                "'):\n"
                "    for i in range(200):\n"
                "        if libc.renameat2(-100, f, -100, l, 2) == 0: n += 1\n"
                "if os.path.islink(f): libc.renameat2(-100, f, -100, l, 2)\n"
                "if os.path.islink(l): os.unlink(l)\n"
                "open('" +
                done + "', 'w').write(str(n // 2) + '\\n')\n";
            started_ = run_unix(L"Z:\\usr\\bin\\python3", L"python3 -c " + unix_argument(program),
                                [] { return true; });
            return;
        }
        const std::string script = "n=0; while [ ! -e '" + stop + "' ]; do n=$((n+1)); mv -T '" +
                                   f + "' '" + f + ".real' 2>/dev/null; " + "ln -s '" + t + "' '" +
                                   f + "' 2>/dev/null; rm -f '" + f + "' 2>/dev/null; " +
                                   "mv -T '" + f + ".real' '" + f +
                                   "' 2>/dev/null; done; echo $n > '" + done + "'";
        started_ = run_unix(L"Z:\\bin\\sh", L"sh -c " + unix_argument(script), [] { return true; });
    }
    ~swapper() { finish(); }
    swapper(const swapper&) = delete;
    swapper& operator=(const swapper&) = delete;
    bool started() const { return started_; }
    // Stops the loop and waits until it has ended (the folder is then itself again or gone);
    // the number of swaps it made, or -1 when it did not end.
    int finish() {
        if (!started_) return 0;
        write_file_bytes(stop_, "");
        int swaps = -1;
        wait_until([&] { return file_exists(done_) && read_file_bytes(done_).size() > 1; }, 20000);
        if (file_exists(done_)) swaps = std::atoi(read_file_bytes(done_).c_str());
        DeleteFileW(stop_.c_str());
        DeleteFileW(done_.c_str());
        started_ = false;
        return swaps;
    }

  private:
    std::wstring stop_, done_;
    bool started_ = false;
};

void make_tree(const std::wstring& root) {
    CreateDirectoryW(root.c_str(), nullptr);
    write_file_bytes(root + L"\\app.dll", "library");
    CreateDirectoryW((root + L"\\data").c_str(), nullptr);
    write_file_bytes(root + L"\\data\\notes.txt", "notes");
}

// A process id that no process has now.
DWORD unused_process_id() {
    for (DWORD id = 0xFFFFFFF0;; id -= 4) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (process == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) return id;
        if (process != nullptr) CloseHandle(process);
    }
}

// The folder, or what the swapper left of it (a ".real" copy), removed without following
// anything, so that the next round starts clean.
void clear_round(const std::wstring& folder) {
    for (const std::wstring& path : {folder, folder + L".real"}) {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            remove_tree_with_links(path);
    }
}

// The user's local application-data folder as the launcher reads it (the cache's root is
// its "torvel" folder), pointed elsewhere for the race and put back afterwards.
const wchar_t shell_folders_key[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

class local_appdata_redirect {
  public:
    explicit local_appdata_redirect(const std::wstring& folder) {
        wchar_t value[4096];
        DWORD size = sizeof value;
        had_ = RegGetValueW(HKEY_CURRENT_USER, shell_folders_key, L"Local AppData",
                            RRF_RT_REG_EXPAND_SZ | RRF_RT_REG_SZ | RRF_NOEXPAND, &type_, value,
                            &size) == ERROR_SUCCESS;
        if (had_) previous_ = value;
        set(folder, REG_EXPAND_SZ);
    }
    ~local_appdata_redirect() {
        if (had_) {
            set(previous_, type_);
        } else {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, shell_folders_key, L"Local AppData");
        }
    }
    local_appdata_redirect(const local_appdata_redirect&) = delete;
    local_appdata_redirect& operator=(const local_appdata_redirect&) = delete;

  private:
    static void set(const std::wstring& value, DWORD type) {
        RegSetKeyValueW(HKEY_CURRENT_USER, shell_folders_key, L"Local AppData", type, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    bool had_ = false;
    DWORD type_ = REG_EXPAND_SZ;
    std::wstring previous_;
};

void race(int rounds) {
    if (!running_under_wine()) GTEST_SKIP() << "the swapper is a Unix program";
    std::wstring work = make_fresh_directory(L"swap_race");
    std::wstring canaries = work + L"\\canaries", temp = work + L"\\temp";
    CreateDirectoryW(canaries.c_str(), nullptr);
    CreateDirectoryW(temp.c_str(), nullptr);
    ASSERT_TRUE(plant_canaries(canaries));
    const std::wstring dead = std::to_wstring(unused_process_id());
    int swaps = 0;
    std::wstring appdata = work + L"\\appdata";
    CreateDirectoryW(appdata.c_str(), nullptr);
    local_appdata_redirect redirect(appdata);
    ASSERT_TRUE(open_cache_root());
    const std::wstring cache = appdata + L"\\torvel";
    const std::wstring own_build = L"swap-race-" + std::wstring(32, L'a');
    for (int round = 0; round < rounds; ++round) {
        // The clean-up's removal of a folder the run made.
        std::wstring made = temp + L"\\made";
        make_tree(made);
        file_identity identity = identity_at(made);
        {
            swapper swap(made, canaries, work);
            ASSERT_TRUE(swap.started());
            for (int attempt = 0; attempt < 40; ++attempt) {
                remove_directory_tree(made.c_str(), identity);
                Sleep(5);
            }
            swaps += swap.finish();
        }
        clear_round(made);
        // The dead-runs sweep of a dead run's folder: checked, renamed, removed.
        std::wstring name = L"onefile_" + dead + L"_123456_abcdefghijk";
        std::wstring folder = temp + L"\\" + name;
        make_tree(folder);
        std::wcscpy(target_directory, (temp + L"\\onefile_1_000000_AAAAAAAAAAA").c_str());
        {
            swapper swap(folder, canaries, work);
            ASSERT_TRUE(swap.started());
            for (int attempt = 0; attempt < 40; ++attempt) {
                sweep_dead_runs();
                Sleep(5);
            }
            swaps += swap.finish();
        }
        clear_round(folder);
        for (const auto& entry : list_directory(temp)) clear_round(temp + L"\\" + entry.first);
        // The cache's sweep of another build's folder: checked, renamed, removed.
        std::wstring other_build = cache + L"\\swap-race-" + std::wstring(32, L'b');
        make_tree(other_build);
        {
            swapper swap(other_build, canaries, work);
            EXPECT_TRUE(swap.started());
            for (int attempt = 0; attempt < 40; ++attempt) {
                sweep_old_builds(own_build.c_str());
                Sleep(5);
            }
            swaps += swap.finish();
        }
        for (const auto& entry : list_directory(cache)) clear_round(cache + L"\\" + entry.first);
        for (const std::string& damage : canary_damage(canaries))
            ADD_FAILURE() << "round " << round << ": " << damage;
        if (testing::Test::HasFailure()) break;
    }
    std::printf("swaps made during %d rounds: %d\n", rounds, swaps);
    EXPECT_GT(swaps, 0);  // the race ran
    remove_tree(work);
}

// A large tree as a large application leaves it: 30 folders of 100 files and 4 files at the
// top (3,004 files, so that the walk's workers start), every tenth file read-only.
constexpr int large_folders = 30, large_files = 100;
std::wstring file_name(int i) {
    wchar_t name[16];
    std::swprintf(name, 16, L"f%03d.dat", i);
    return name;
}
void make_large_tree(const std::wstring& root) {
    CreateDirectoryW(root.c_str(), nullptr);
    for (int i = 0; i < 4; ++i) write_file_bytes(root + L"\\" + file_name(i), "top");
    for (int d = 0; d < large_folders; ++d) {
        const std::wstring folder = root + L"\\d" + std::to_wstring(d);
        CreateDirectoryW(folder.c_str(), nullptr);
        for (int i = 0; i < large_files; ++i) {
            const std::wstring file = folder + L"\\" + file_name(i);
            write_file_bytes(file, "inside");
            if (i % 10 == 0) SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
        }
    }
}

// What is wrong with the outside folder: a file of the same names as a swapped folder's, gone,
// changed, or with its read-only attribute cleared.
std::vector<std::string> outside_damage(const std::wstring& outside) {
    std::vector<std::string> damage;
    for (int i = 0; i < large_files; ++i) {
        const std::wstring file = outside + L"\\" + file_name(i);
        DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            damage.push_back(narrow(file_name(i)) + " deleted");
        } else if (read_file_bytes(file) != "outside") {
            damage.push_back(narrow(file_name(i)) + " changed");
        } else if (i % 10 == 0 && !(attributes & FILE_ATTRIBUTE_READONLY)) {
            damage.push_back(narrow(file_name(i)) + " made writable");
        }
    }
    return damage;
}

// A folder inside a large tree swapped for a link to an outside folder that holds files of the
// same names, and back, while the walk (and its workers) removes the tree: the removal opens
// each entry relative to its folder's handle and deletes it only when it is the entry the
// folder's listing showed, so it never opens an outside file for deletion; what Wine's
// deletion by path leaves is bounded by the walk's check after each deletion. rounds trials;
// the number of trials in which the outside folder was harmed is printed.
void inner_swap_race(int rounds, bool exchange) {
    if (!running_under_wine()) GTEST_SKIP() << "the swapper is a Unix program";
    std::wstring work = make_fresh_directory(L"swap_inner");
    const std::wstring outside = work + L"\\outside", made = work + L"\\made";
    CreateDirectoryW(outside.c_str(), nullptr);
    for (int i = 0; i < large_files; ++i) {
        const std::wstring file = outside + L"\\" + file_name(i);
        write_file_bytes(file, "outside");
        if (i % 10 == 0) SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    int harmed = 0, harmed_files = 0, swaps = 0;
    for (int round = 0; round < rounds; ++round) {
        make_large_tree(made);
        const file_identity identity = identity_at(made);
        {
            swapper swap(made + L"\\d7", outside, work, exchange);
            ASSERT_TRUE(swap.started());
            Sleep(20);
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (remove_directory_tree(made.c_str(), identity) == removal_result::gone) break;
            }
            swaps += swap.finish();
        }
        std::vector<std::string> damage = outside_damage(outside);
        // Under Wine the server deletes by path a moment after it compared the file's identity:
        // an exchange in that moment hits the outside file of the same name, and the walk ends
        // at its next check of the folder. At most the deletions in flight then (the walking
        // thread's and its three workers') can be harmed (README, "Known limits").
        EXPECT_LE(damage.size(), 4u) << "round " << round << ": the walk went on after a swap";
        harmed_files += static_cast<int>(damage.size());
        if (!damage.empty()) {
            ++harmed;
            std::printf("round %d: %zu outside files harmed, first: %s\n", round, damage.size(),
                        damage.front().c_str());
            // Put the outside folder back for the next round.
            for (int i = 0; i < large_files; ++i) {
                const std::wstring file = outside + L"\\" + file_name(i);
                SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                write_file_bytes(file, "outside");
                if (i % 10 == 0) SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
            }
        }
        clear_round(made);
        clear_round(made + L"\\d7");
    }
    std::printf("rounds in which outside files were harmed: %d of %d, %d files (swaps made: %d)\n",
                harmed, rounds, harmed_files, swaps);
    EXPECT_GT(swaps, 0);  // the race ran
    for (int i = 0; i < large_files; ++i)
        SetFileAttributesW((outside + L"\\" + file_name(i)).c_str(), FILE_ATTRIBUTE_NORMAL);
    remove_tree(work);
}

bool long_tests() {
    const char* enabled = std::getenv("TORVEL_LONG_TESTS");
    return enabled != nullptr && std::string(enabled) == "1";
}

TEST(SwapRace, FoldersSwappedForLinksDuringRemovalAndSweepsLeaveTheCanaries) { race(3); }

// Opt-in (each trial makes and removes 3,004 files): TORVEL_SWAP_ROUNDS trials, 48 by default.
TEST(SwapRace, FolderInsideALargeTreeSwappedForALink) {
    if (!long_tests()) GTEST_SKIP() << "set TORVEL_LONG_TESTS=1 to run it";
    const char* rounds = std::getenv("TORVEL_SWAP_ROUNDS");
    const char* shell = std::getenv("TORVEL_SWAP_SHELL");  // the slower shell loop instead
    inner_swap_race(rounds != nullptr ? std::atoi(rounds) : 48,
                    shell == nullptr || std::string(shell) != "1");
}

TEST(SwapRace, ManyRounds) {
    if (!long_tests()) GTEST_SKIP() << "set TORVEL_LONG_TESTS=1 to run it";
    race(200);
}

}  // namespace
