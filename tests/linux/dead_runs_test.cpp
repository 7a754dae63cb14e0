// The liveness token and the sweep of dead runs' folders on Linux, natively: executables packed
// from the probe (tests/linux/fixtures/probe.c) started from a current directory of canaries with
// TMPDIR set to a folder of the test's own that holds canaries too; dead runs' folders made by
// killing a run, or planted by hand next to look-alikes the sweep must leave.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "linux/run_token.h"
#include "tests/linux/linux_runs.h"
#include "tests/packer/test_support.h"
#include "tests/support/posix_canaries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using torvel::test::has_ended;
using torvel::test::run_place;
using torvel::test::spawned;

// How a run ended, as a number: its exit status, or 1000 + the signal that ended it.
int status_of(const torvel::test::ending& e) { return e.by_signal ? 1000 + e.value : e.value; }

int run_to_end(const std::vector<std::string>& arguments, const run_place& place) {
    return status_of(place.start(arguments).finish());
}

// True once condition holds, polled for at most limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The process id a probe wrote into file, once it is there; 0 when it never came.
pid_t read_id(const fs::path& file) {
    pid_t id = 0;
    eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> id) && id > 0;
    });
    return id;
}

// The executables the tests run, packed once: the probe as a main library and as a program,
// each with a file and the probe as a program in a subfolder.
class LinuxDeadRuns : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suite_ = new torvel::test::temp_dir();
        const fs::path data = *suite_ / "data";
        fs::create_directories(data / "sub");
        torvel::test::write_file(data / "sub" / "inner.txt", "inner\n");
        fs::copy_file(TORVEL_TEST_PROBE_PROGRAM, data / "sub" / "probe");
        main_exe_ = (*suite_ / "app-main").string();
        run_exe_ = (*suite_ / "app-run").string();
        torvel::test::pack_probe_both_ways(data, main_exe_, run_exe_);
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }
    static const std::string& exe(bool program) { return program ? run_exe_ : main_exe_; }

    static torvel::test::temp_dir* suite_;
    static std::string main_exe_, run_exe_;
};
torvel::test::temp_dir* LinuxDeadRuns::suite_ = nullptr;
std::string LinuxDeadRuns::main_exe_, LinuxDeadRuns::run_exe_;

TEST_F(LinuxDeadRuns, AKilledRunsFolderIsSweptByTheNextStart) {
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "--run" : "--main");
        run_place place;
        const fs::path pid_file = place.root / "child.pid";
        spawned run = place.start({exe(program), "pid", pid_file.string()});
        const pid_t child = read_id(pid_file);
        ASSERT_GT(child, 0);
        kill(run.pid(), SIGKILL);
        EXPECT_EQ(status_of(run.finish()), 1000 + SIGKILL);
        ASSERT_TRUE(eventually([&] { return has_ended(child); })) << "the child outlived it";
        // The killed run's folder stays, with its token, until the next start.
        const auto left = run_place::left_in(place.base);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(fs::is_regular_file(place.base / left[0] / run_token_name));
        EXPECT_TRUE(fs::exists(place.base / left[0] / "sub" / "inner.txt"));
        EXPECT_EQ(run_to_end({exe(program), "exit", "3"}, place), 3);
        EXPECT_EQ(run_place::left_in(place.base), std::vector<std::string>{});
        place.expect_canaries_intact();
    }
}

TEST_F(LinuxDeadRuns, ALiveRunsFolderIsNeverSwept) {
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "--run" : "--main");
        {
            SCOPED_TRACE("a run whose parent and child run");
            run_place place;
            const fs::path pid_file = place.root / "child.pid";
            spawned run = place.start({exe(program), "pid", pid_file.string()});
            ASSERT_GT(read_id(pid_file), 0);
            const auto live = run_place::left_in(place.base);
            ASSERT_EQ(live.size(), 1u);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(run_to_end({exe(program), "exit", "0"}, place), 0);
            EXPECT_EQ(run_place::left_in(place.base), live);
            EXPECT_TRUE(fs::exists(place.base / live[0] / "sub" / "inner.txt"));
            kill(run.pid(), SIGTERM);
            EXPECT_EQ(status_of(run.finish()), 1000 + SIGTERM);
            EXPECT_EQ(run_place::left_in(place.base), std::vector<std::string>{});
            place.expect_canaries_intact();
        }
        for (bool apart : {false, true}) {
            // The parent is killed and its child dies with it, but a process the child started
            // runs on, holding the token it inherited, or (apart) with its descriptors closed,
            // running a program from the folder: the folder is in use until it ends.
            SCOPED_TRACE(apart ? "a run whose parent was killed, with a program it left running"
                               : "a run whose parent was killed, with a process it left running");
            run_place place;
            const fs::path pid_file = place.root / "lingering.pid";
            std::vector<std::string> arguments{exe(program), "linger", pid_file.string()};
            if (apart) arguments.push_back("apart");
            spawned run = place.start(arguments);
            const pid_t lingering = read_id(pid_file);
            ASSERT_GT(lingering, 0);
            kill(run.pid(), SIGKILL);
            EXPECT_EQ(status_of(run.finish()), 1000 + SIGKILL);
            const auto live = run_place::left_in(place.base);
            ASSERT_EQ(live.size(), 1u);
            EXPECT_EQ(run_to_end({exe(program), "exit", "0"}, place), 0);
            EXPECT_EQ(run_place::left_in(place.base), live);
            EXPECT_TRUE(fs::exists(place.base / live[0] / "sub" / "inner.txt"));
            ASSERT_FALSE(has_ended(lingering));
            kill(lingering, SIGKILL);
            ASSERT_TRUE(eventually([&] { return has_ended(lingering); }));
            EXPECT_EQ(run_to_end({exe(program), "exit", "0"}, place), 0);
            EXPECT_EQ(run_place::left_in(place.base), std::vector<std::string>{});
            place.expect_canaries_intact();
        }
    }
}

TEST_F(LinuxDeadRuns, ManyStartsAtOnceInOneFolderEachKeepTheirOwn) {
    // Each start sweeps while the others make, fill and remove their folders: none may take
    // another's folder, whatever moment of its run it is in (a folder taken while its run
    // unpacks ends that run with a report).
    run_place place;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<spawned> runs;
        for (int i = 0; i < 8; ++i)
            runs.push_back(place.start({exe(i % 2 == 1), "exit", std::to_string(i)}));
        for (int i = 0; i < 8; ++i) EXPECT_EQ(status_of(runs[i].finish()), i);
    }
    EXPECT_EQ(run_place::left_in(place.base), std::vector<std::string>{});
    place.expect_canaries_intact();
}

// A folder shaped as a dead run's: an unheld token, a file, and a subfolder holding links to the
// outside canaries (a folder and a file) and a hard link to one, counted in planted_hard_links.
int planted_hard_links = 0;
void plant_dead_run(const fs::path& folder, const fs::path& outside) {
    ++planted_hard_links;
    fs::create_directories(folder / "sub");
    torvel::test::write_file(folder / run_token_name, "");
    torvel::test::write_file(folder / "file.txt", "file\n");
    fs::create_directory_symlink(outside / "torvel_canary_folder", folder / "sub" / "to_folder");
    fs::create_symlink(outside / "torvel_canary.txt", folder / "sub" / "to_file");
    fs::create_hard_link(outside / "torvel_canary.txt", folder / "sub" / "hard_link");
}

TEST_F(LinuxDeadRuns, OnlyProvenDeadRunsFoldersOfTheLaunchersFormAreSwept) {
    run_place place;
    planted_hard_links = 0;
    const std::string random = "Ab0-_zZ9yY8";
    const std::string dead = "onefile_4194304_012345_" + random;
    plant_dead_run(place.base / dead, place.outside);
    // Look-alike names, each a dead run's folder in every other way.
    const std::vector<std::string> look_alikes = {
        "onefile_4194305_012345_" + random,  // a process id past the kernel's largest
        "onefile_0194304_012345_" + random,  // a leading zero
        "onefile_4194304_01234_" + random,   // five digits
        "onefile_4194304_012345_" + random.substr(1),
        "onefile_4194304_012345_" + random + "x",
        "onefile_4194304_012345_Ab0-_zZ9yY!",
        "onefile_4194304_012345_" + random + ".old",
        "Onefile_4194304_012345_" + random,
        "onefile_removing_4194304_012345_" + random,
        "onefile__012345_" + random,
    };
    for (const auto& name : look_alikes) plant_dead_run(place.base / name, place.outside);
    // The launcher's form, not proven dead.
    std::vector<std::string> kept;
    auto run_name = [&](char last) {
        kept.push_back("onefile_77_000000_" + random.substr(0, 10) + last);
        return place.base / kept.back();
    };
    const fs::path no_token = run_name('a');
    plant_dead_run(no_token, place.outside);
    fs::remove(no_token / run_token_name);
    const fs::path held = run_name('b');
    plant_dead_run(held, place.outside);
    const int holder = open((held / run_token_name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    const fs::path linked_token = run_name('c');  // a link to an unheld token elsewhere
    plant_dead_run(linked_token, place.outside);
    fs::remove(linked_token / run_token_name);
    torvel::test::write_file(place.outside / "token", "");
    fs::create_symlink(place.outside / "token", linked_token / run_token_name);
    const fs::path pipe_token = run_name('d');  // a pipe: never waited on
    plant_dead_run(pipe_token, place.outside);
    fs::remove(pipe_token / run_token_name);
    ASSERT_EQ(mkfifo((pipe_token / run_token_name).c_str(), 0600), 0);
    const fs::path folder_token = run_name('e');
    plant_dead_run(folder_token, place.outside);
    fs::remove(folder_token / run_token_name);
    fs::create_directory(folder_token / run_token_name);
    // A link named like a run's folder, to a dead run's folder outside; a file of that name.
    plant_dead_run(place.outside / "dead", place.outside);
    fs::create_directory_symlink(place.outside / "dead", run_name('f'));
    torvel::test::write_file(run_name('g'), "not a folder\n");
    if (geteuid() == 0) {
        const fs::path theirs = run_name('h');  // another user's
        plant_dead_run(theirs, place.outside);
        for (const auto& entry : fs::recursive_directory_iterator(theirs))
            ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(run_to_end({exe(false), "exit", "0"}, place), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(place.base / dead))) << "the dead run's folder";
    for (const auto& name : look_alikes) {
        EXPECT_TRUE(fs::exists(place.base / name / run_token_name)) << name;
        EXPECT_TRUE(fs::exists(place.base / name / "sub" / "hard_link")) << name;
    }
    for (const auto& name : kept) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(place.base / name))) << name;
        if (fs::is_directory(fs::symlink_status(place.base / name))) {
            EXPECT_TRUE(fs::exists(place.base / name / "file.txt")) << name;
        }
    }
    EXPECT_TRUE(fs::is_symlink(place.base / kept[5]));
    EXPECT_TRUE(fs::exists(place.outside / "dead" / run_token_name));
    EXPECT_TRUE(fs::exists(place.outside / "dead" / "sub" / "hard_link"));
    EXPECT_TRUE(fs::exists(place.outside / "token"));
    // Once its holder lets go, the held one is a dead run's too.
    close(holder);
    EXPECT_EQ(run_to_end({exe(false), "exit", "0"}, place), 0);
    EXPECT_FALSE(fs::exists(held));
    place.expect_canaries_intact();
    struct stat status {};
    ASSERT_EQ(stat((place.outside / "torvel_canary.txt").c_str(), &status), 0);
    // The canary's own name, and a hard link in every planted folder but the two removed.
    EXPECT_EQ(status.st_nlink, static_cast<nlink_t>(1 + planted_hard_links - 2));
}

// The names deleted directly in folder, in order, once watch_deletions' descriptor is read.
int watch_deletions(const fs::path& folder) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, folder.c_str(), IN_DELETE) < 0) {
        close(watch);
        return -1;
    }
    return watch;
}
std::vector<std::string> deletions(int watch) {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if ((event->mask & IN_DELETE) != 0 && event->len > 0) names.push_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    return names;
}

TEST_F(LinuxDeadRuns, EveryRemovalTakesTheTokenLast) {
    // A removal cut off halfway (the process killed) must leave the token, so that a later start
    // can prove the rest dead and finish it: the clean-up and the sweep both remove the token
    // after every other entry of the folder. Twenty files beside it, so that a removal in the
    // listing's order would hardly take it last by chance.
    const fs::path data = *suite_ / "many";
    fs::create_directories(data);
    for (int i = 0; i < 20; ++i) torvel::test::write_file(data / ("f" + std::to_string(i)), "f\n");
    const std::string many = (*suite_ / "app-many").string();
    const auto packed = torvel::test::run_packer(
        {"-o", many, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", data.string(), "--quiet"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    {
        SCOPED_TRACE("the clean-up");
        run_place place;
        const fs::path pid_file = place.root / "child.pid";
        spawned run = place.start({many, "pid", pid_file.string()});
        ASSERT_GT(read_id(pid_file), 0);
        const auto live = run_place::left_in(place.base);
        ASSERT_EQ(live.size(), 1u);
        const int watch = watch_deletions(place.base / live[0]);
        ASSERT_GE(watch, 0);
        kill(run.pid(), SIGTERM);
        EXPECT_EQ(status_of(run.finish()), 1000 + SIGTERM);
        const auto names = deletions(watch);
        EXPECT_EQ(names.size(), 22u);  // twenty files, the library, the token
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), run_token_name);
        EXPECT_EQ(run_place::left_in(place.base), std::vector<std::string>{});
        place.expect_canaries_intact();
    }
    {
        SCOPED_TRACE("the sweep");
        run_place place;
        const fs::path dead = place.base / "onefile_123_000000_AAAAAAAAAAA";
        plant_dead_run(dead, place.outside);
        for (int i = 0; i < 20; ++i) torvel::test::write_file(dead / ("f" + std::to_string(i)), "");
        const int watch = watch_deletions(dead);
        ASSERT_GE(watch, 0);
        EXPECT_EQ(run_to_end({exe(false), "exit", "0"}, place), 0);
        const auto names = deletions(watch);
        EXPECT_EQ(names.size(), 23u);  // twenty files, file.txt, sub, the token
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), run_token_name);
        EXPECT_EQ(run_place::left_in(place.base), std::vector<std::string>{});
        place.expect_canaries_intact();
    }
}

TEST_F(LinuxDeadRuns, AStartSweepsAtMostEightFolders) {
    run_place place;
    for (int i = 0; i < 11; ++i) {
        plant_dead_run(place.base / ("onefile_" + std::to_string(100 + i) + "_000000_AAAAAAAAAAA"),
                       place.outside);
    }
    EXPECT_EQ(run_to_end({exe(false), "exit", "0"}, place), 0);
    EXPECT_EQ(run_place::left_in(place.base).size(), 3u);
    EXPECT_EQ(run_to_end({exe(false), "exit", "0"}, place), 0);
    EXPECT_EQ(run_place::left_in(place.base), std::vector<std::string>{});
    place.expect_canaries_intact();
}

}  // namespace
