// The Linux launcher's cached mode and folder specs end to end, natively: executables packed
// from the probe (tests/linux/fixtures/probe.c) with --cache, --cache-dir and --unpack-dir,
// started from a current directory of canaries, with TMPDIR, HOME and XDG_CACHE_HOME set to
// folders of the test's own that hold canaries too (beside the cache root and the run folders).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/linux/linux_runs.h"
#include "tests/packer/test_support.h"
#include "tests/support/posix_canaries.h"

namespace {

namespace fs = std::filesystem;
using torvel::test::mount_namespace_missing;
using namespace std::chrono_literals;

// How a run ended: the exit status, or 128 + the signal; and what it wrote.
struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A started program (tests/linux/linux_runs.h), whose finish gives its outcome.
class started {
  public:
    explicit started(torvel::test::spawned run) : run_(std::move(run)) {}
    pid_t pid() const { return run_.pid(); }
    outcome finish(std::chrono::milliseconds limit = 60s) {
        const torvel::test::ending e = run_.finish(limit);
        return {e.by_signal ? 128 + e.value : e.value, run_.out(), run_.err()};
    }

  private:
    torvel::test::spawned run_;
};

// The places of one test: the current directory, TMPDIR, HOME and XDG_CACHE_HOME, each with
// canaries; the logs apart.
struct place {
    torvel::test::temp_dir root;
    fs::path cwd = root / "cwd";
    fs::path tmp = root / "tmp";
    fs::path home = root / "home";
    fs::path cache_home = root / "cache";
    fs::path logs = root / "logs";
    place() {
        for (const auto& folder : {cwd, tmp, home, cache_home, logs})
            fs::create_directories(folder);
        for (const auto& folder : {cwd, tmp, home, cache_home}) plant_posix_canaries(folder);
    }
    ~place() {
        std::error_code ec;
        for (const auto& p : fs::recursive_directory_iterator(root.path(), ec))
            fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    std::map<std::string, std::string> variables() const {
        return {{"TMPDIR", tmp.string()},
                {"HOME", home.string()},
                {"XDG_CACHE_HOME", cache_home.string()}};
    }
    started start(const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& more = {}) const {
        auto all = variables();
        for (const auto& [name, value] : more) all[name] = value;
        return started(torvel::test::spawned(arguments, cwd, logs, all));
    }
    outcome run(const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& more = {}) const {
        return start(arguments, more).finish();
    }
    // True when a started program's standard output holds the line.
    bool logs_hold(const std::string& line) const {
        for (const auto& entry : fs::directory_iterator(logs)) {
            if (entry.path().filename().string().rfind("out", 0) != 0) continue;
            const std::string text = torvel::test::to_string(torvel::test::read_file(entry.path()));
            if (text.find(line + "\n") != std::string::npos) return true;
        }
        return false;
    }
    // The entries of folder that are no canaries.
    static std::set<std::string> left_in(const fs::path& folder) {
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!is_posix_canary_name(name)) left.insert(name);
        }
        return left;
    }
    void expect_canaries_intact() const {
        for (const auto& folder : {cwd, tmp, home, cache_home})
            for (const auto& damage : posix_canary_damage(folder)) ADD_FAILURE() << damage;
        EXPECT_EQ(left_in(tmp), std::set<std::string>{}) << "a run folder left in " << tmp;
        EXPECT_EQ(left_in(cwd), std::set<std::string>{});
    }
};

// The value of the report line "key VALUE" (the first), or "".
std::string report_value(const std::string& out, const std::string& key) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

void pack(const std::vector<std::string>& arguments) {
    const auto result = torvel::test::run_packer(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
}

// Every file under folder with its content, relative names.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), folder).string()] =
            torvel::test::to_string(torvel::test::read_file(entry.path()));
    }
    return files;
}

// The executables the tests run, packed once from the probe and a folder of data.
class LinuxCache : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suite_ = new torvel::test::temp_dir();
        data_ = *suite_ / "data";
        fs::create_directories(data_ / "sub");
        torvel::test::write_file(data_ / "tool.sh", "#!/bin/sh\necho tool\n");
        fs::permissions(data_ / "tool.sh", fs::perms::owner_all);
        torvel::test::write_file(data_ / "plain.txt", "plain\n");
        torvel::test::write_file(data_ / "sub" / "inner.txt", "inner\n");
        // Enough to make a first start take a while, so that two starts overlap.
        torvel::test::write_file(data_ / "sub" / "bulk.bin",
                                 torvel::test::sample_content(24u << 20, 7));
        for (bool program : {false, true}) {
            const std::string exe = (*suite_ / (program ? "prog" : "app")).string();
            pack({"-o", exe, program ? "--run" : "--main",
                  program ? TORVEL_TEST_PROBE_PROGRAM : TORVEL_TEST_PROBE_LIBRARY, "--add",
                  data_.string(), "--cache", "--level", "1", "--quiet"});
            (program ? prog_ : app_) = exe;
        }
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }
    static const std::string& exe(bool program) { return program ? prog_ : app_; }
    // The cache root of a place: {CACHE_DIR}/torvel.
    static fs::path root(const place& p) { return p.cache_home / "torvel"; }

    static torvel::test::temp_dir* suite_;
    static fs::path data_;
    static std::string app_, prog_;
};
torvel::test::temp_dir* LinuxCache::suite_ = nullptr;
fs::path LinuxCache::data_;
std::string LinuxCache::app_, LinuxCache::prog_;

// The cached folder's files as they must be: the records and the index.
void expect_complete(const fs::path& folder, const fs::path& data, const std::string& entry) {
    auto files = tree(folder);
    EXPECT_EQ(files.count(".torvel-cache"), 1u) << folder;
    files.erase(".torvel-cache");
    files.erase(entry);
    EXPECT_EQ(files, tree(data)) << folder;
}

TEST_F(LinuxCache, AFirstStartUnpacksOnceAndWarmStartsRunFromTheFolder) {
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "--run" : "--main");
        place p;
        const outcome first = p.run({exe(program), "report", "x y"});
        ASSERT_EQ(first.status, 0) << first.err;
        const auto folders = place::left_in(root(p));
        ASSERT_EQ(folders.size(), 1u);
        const std::string name = *folders.begin();
        EXPECT_EQ(name.rfind(program ? "prog-" : "app-", 0), 0u) << name;
        EXPECT_EQ(name.size(), (program ? 5u : 4u) + 32u) << name;
        const fs::path folder = root(p) / name;
        const std::string entry_name = program ? "probe" : "libprobe.so";
        EXPECT_EQ(report_value(first.out, "entry"), (folder / entry_name).string());
        EXPECT_EQ(report_value(first.out, "arg 0"),
                  program ? (folder / entry_name).string() : exe(program));
        EXPECT_EQ(report_value(first.out, "arg 2"), "x y");
        // What the default mode's child sees, less the run folder's parts.
        EXPECT_EQ(report_value(first.out, "env TORVEL_ONEFILE_TIME_US"), "(unset)");
        EXPECT_EQ(report_value(first.out, "env TORVEL_ONEFILE_RANDOM"), "(unset)");
        EXPECT_EQ(report_value(first.out, "env TORVEL_ONEFILE_DIRECTORY"),
                  fs::path(exe(program)).parent_path().string());
        EXPECT_EQ(report_value(first.out, "mode tool.sh"), "700");
        EXPECT_EQ(report_value(first.out, "mode plain.txt"), "600");
        expect_complete(folder, data_, entry_name);
        // Warm starts: the same files, none written again; the exit status passes on.
        std::map<std::string, ino_t> inodes;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            struct stat s {};
            ASSERT_EQ(lstat(e.path().c_str(), &s), 0);
            inodes[e.path().string()] = s.st_ino;
        }
        EXPECT_EQ(p.run({exe(program), "exit", "7"}).status, 7);
        const outcome warm = p.run({exe(program), "report"});
        EXPECT_EQ(warm.status, 0) << warm.err;
        EXPECT_EQ(report_value(warm.out, "entry"), (folder / entry_name).string());
        for (const auto& [path, inode] : inodes) {
            struct stat s {};
            EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
            EXPECT_EQ(s.st_ino, inode) << path << " was written again";
        }
        EXPECT_EQ(place::left_in(root(p)), std::set<std::string>{name});
        // The application starting its own executable again runs from the same folder.
        const outcome again = p.run({exe(program), "again"});
        EXPECT_EQ(again.status, 40) << again.err;
        EXPECT_EQ(report_value(again.out, "entry"), (folder / entry_name).string()) << again.out;
        p.expect_canaries_intact();
    }
}

TEST_F(LinuxCache, ADamagedFolderIsUnpackedAgainBeforeTheRun) {
    struct damage {
        const char* what;
        void (*apply)(const fs::path& folder, const fs::path& cwd);
    };
    const damage cases[] = {
        {"a file grown",
         [](const fs::path& f, const fs::path&) {
             torvel::test::write_file(f / "sub" / "inner.txt", "inner and more\n");
         }},
        {"a file deleted", [](const fs::path& f, const fs::path&) { fs::remove(f / "plain.txt"); }},
        {"a folder deleted", [](const fs::path& f, const fs::path&) { fs::remove_all(f / "sub"); }},
        {"the index deleted",
         [](const fs::path& f, const fs::path&) { fs::remove(f / ".torvel-cache"); }},
        {"the index cut short",
         [](const fs::path& f, const fs::path&) {
             fs::resize_file(f / ".torvel-cache", fs::file_size(f / ".torvel-cache") - 20);
         }},
        {"the main library a link",
         [](const fs::path& f, const fs::path& cwd) {
             // To a file of the same size outside: a link is never used.
             const auto size = fs::file_size(f / "libprobe.so");
             torvel::test::write_file(cwd / "decoy.so", std::string(size, 'x'));
             fs::remove(f / "libprobe.so");
             fs::create_symlink(cwd / "decoy.so", f / "libprobe.so");
         }},
        {"a folder a link",
         [](const fs::path& f, const fs::path& cwd) {
             fs::rename(f / "sub", cwd / "moved-sub");
             fs::create_directory_symlink(cwd / "moved-sub", f / "sub");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        place p;
        ASSERT_EQ(p.run({exe(false), "exit", "0"}).status, 0);
        const auto folders = place::left_in(root(p));
        ASSERT_EQ(folders.size(), 1u);
        const fs::path folder = root(p) / *folders.begin();
        c.apply(folder, p.cwd);
        std::map<std::string, std::string> outside;
        for (const char* name : {"decoy.so", "moved-sub"})
            if (fs::exists(p.cwd / name))
                outside[name] = fs::is_directory(p.cwd / name) ? "dir" : "file";
        const auto outside_files = tree(p.cwd);
        const outcome o = p.run({exe(false), "report"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(report_value(o.out, "entry"), (folder / "libprobe.so").string());
        EXPECT_FALSE(fs::is_symlink(folder / "libprobe.so"));
        EXPECT_FALSE(fs::is_symlink(folder / "sub"));
        expect_complete(folder, data_, "libprobe.so");
        // Nothing set aside is left, and what the links led to is untouched.
        EXPECT_EQ(place::left_in(root(p)), folders);
        EXPECT_EQ(tree(p.cwd), outside_files);
        for (const auto& [name, kind] : outside) fs::remove_all(p.cwd / name);
        p.expect_canaries_intact();
    }
    // A damaged folder that a run still uses is left to it: the next start runs in the default
    // mode, and the first start after that run ended unpacks it again.
    place p;
    ASSERT_EQ(p.run({exe(false), "exit", "0"}).status, 0);
    const fs::path folder = root(p) / *place::left_in(root(p)).begin();
    started user = p.start({exe(false), "sleep", "3"});
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!p.logs_hold("ready") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    torvel::test::write_file(folder / "plain.txt", "changed while in use\n");
    outcome o = p.run({exe(false), "report"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(report_value(o.out, "entry").rfind((p.tmp / "onefile_").string(), 0), 0u) << o.out;
    EXPECT_EQ(torvel::test::to_string(torvel::test::read_file(folder / "plain.txt")),
              "changed while in use\n");
    EXPECT_EQ(user.finish().status, 5);
    o = p.run({exe(false), "report"});
    EXPECT_EQ(report_value(o.out, "entry"), (folder / "libprobe.so").string()) << o.err;
    expect_complete(folder, data_, "libprobe.so");
    p.expect_canaries_intact();
}

TEST_F(LinuxCache, TwoFirstStartsAtOnceShareOneFolder) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        place p;
        started one = p.start({exe(false), "report"});
        started two = p.start({exe(false), "report"});
        const outcome a = one.finish();
        const outcome b = two.finish();
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        // Both ran from the one folder in place; no work folder is left.
        const auto folders = place::left_in(root(p));
        ASSERT_EQ(folders.size(), 1u) << *folders.begin();
        const fs::path folder = root(p) / *folders.begin();
        EXPECT_EQ(report_value(a.out, "entry"), (folder / "libprobe.so").string());
        EXPECT_EQ(report_value(b.out, "entry"), (folder / "libprobe.so").string());
        expect_complete(folder, data_, "libprobe.so");
        p.expect_canaries_intact();
    }
}

TEST_F(LinuxCache, AStopWhileAFirstStartUnpacksLeavesNoWorkFolder) {
    // SIGINT at moments across the first start's unpacking: the run ends by the signal with its
    // work folder removed, or by the signal once its folder is complete and in place (a stop
    // between the rename and the application: the cache is kept), or (stopped too late) has
    // placed the folder and ran. No work folder is ever left.
    int stopped = 0;
    for (int delay_ms : {5, 20, 40, 80, 160, 320}) {
        SCOPED_TRACE(delay_ms);
        place p;
        started run = p.start({exe(false), "exit", "0"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(run.pid(), SIGINT);
        const outcome o = run.finish();
        const auto left = fs::exists(root(p)) ? place::left_in(root(p)) : std::set<std::string>{};
        if (o.status == 128 + SIGINT && left.empty()) {
            ++stopped;
        } else if (o.status == 128 + SIGINT) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left.begin()->find(".tmp-"), std::string::npos) << "a work folder left";
            expect_complete(root(p) / *left.begin(), data_, "libprobe.so");
        } else {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(left.size(), 1u);
            for (const auto& name : left) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        }
        p.expect_canaries_intact();
    }
    EXPECT_GT(stopped, 0) << "no stop came while unpacking";
}

TEST_F(LinuxCache, AKilledFirstStartsWorkFolderIsSweptOnceItIsOld) {
    place p;
    std::set<std::string> left;
    for (int delay_ms = 10; delay_ms < 1000 && left.empty(); delay_ms *= 2) {
        started run = p.start({exe(false), "exit", "0"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(run.pid(), SIGKILL);
        run.finish();
        if (!fs::exists(root(p))) continue;
        for (const auto& name : place::left_in(root(p)))
            if (name.find(".tmp-") != std::string::npos) left.insert(name);
        if (left.empty()) fs::remove_all(root(p));  // killed too late: complete; again
    }
    ASSERT_EQ(left.size(), 1u) << "no kill came while a first start unpacked";
    const std::string work = *left.begin();
    // Young: its run may be about to take its lock; left. The start itself runs as ever.
    ASSERT_EQ(p.run({exe(false), "exit", "0"}).status, 0);
    EXPECT_EQ(place::left_in(root(p)).count(work), 1u);
    struct stat made {};
    ASSERT_EQ(stat((root(p) / work).c_str(), &made), 0);
    while (std::time(nullptr) - made.st_ctime < 11) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(p.run({exe(false), "exit", "0"}).status, 0);
    EXPECT_EQ(place::left_in(root(p)).count(work), 0u) << "a dead run's work folder stayed";
    EXPECT_EQ(place::left_in(root(p)).size(), 1u);
    p.expect_canaries_intact();
}

TEST_F(LinuxCache, AnOlderBuildOfTheSameExecutableIsRemovedOthersStay) {
    place p;
    const fs::path work = p.root / "builds";
    fs::create_directories(work / "data");
    torvel::test::write_file(work / "data" / "v.txt", "1");
    const std::string here = (work / "tool").string();
    const std::string elsewhere = (work / "elsewhere" / "tool").string();
    fs::create_directories(work / "elsewhere");
    pack({"-o", here, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", (work / "data").string(),
          "--cache", "--quiet"});
    ASSERT_EQ(p.run({here, "exit", "0"}).status, 0);
    const auto first_build = place::left_in(root(p));
    ASSERT_EQ(first_build.size(), 1u);
    // Another product of the same cache name elsewhere keeps its folder.
    torvel::test::write_file(work / "data" / "v.txt", "2");
    pack({"-o", elsewhere, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", (work / "data").string(),
          "--cache", "--quiet"});
    ASSERT_EQ(p.run({elsewhere, "exit", "0"}).status, 0);
    EXPECT_EQ(place::left_in(root(p)).size(), 2u);
    // An upgrade in place: the older build's folder goes.
    torvel::test::write_file(work / "data" / "v.txt", "3");
    pack({"-o", here, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", (work / "data").string(),
          "--cache", "--quiet"});
    ASSERT_EQ(p.run({here, "exit", "0"}).status, 0);
    const auto now = place::left_in(root(p));
    EXPECT_EQ(now.size(), 2u);
    EXPECT_EQ(now.count(*first_build.begin()), 0u) << "the old build's folder stayed";
    // A build that a run uses is not removed: the older build runs while the newer starts, and
    // its folder goes at the first start after that run ended.
    started sleeper = p.start({here, "sleep", "3"});
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (p.logs_hold("ready") == false && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    const auto in_use = place::left_in(root(p));
    torvel::test::write_file(work / "data" / "v.txt", "4");
    pack({"-o", here, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", (work / "data").string(),
          "--cache", "--quiet"});
    ASSERT_EQ(p.run({here, "exit", "0"}).status, 0);
    for (const auto& name : in_use) EXPECT_EQ(place::left_in(root(p)).count(name), 1u) << name;
    EXPECT_EQ(sleeper.finish().status, 5);
    ASSERT_EQ(p.run({here, "exit", "0"}).status, 0);
    EXPECT_EQ(place::left_in(root(p)).size(), 2u);  // the newest build's and the other product's
    p.expect_canaries_intact();
}

TEST_F(LinuxCache, FolderSpecsTakeLinuxPlaceholders) {
    place p;
    const fs::path runtime = p.root / "runtime";
    fs::create_directories(runtime);
    const fs::path programs = p.root / "programs";
    fs::create_directories(programs);
    struct case_ {
        std::vector<std::string> options;
        fs::path expected_base;  // the folder the run's folder (or the cached folder) is made in
    };
    const case_ cases[] = {
        {{"--unpack-dir", "{TEMP}/runs-{PROGRAM_BASE}"}, p.tmp / "runs-spec"},
        {{"--unpack-dir", "{HOME}/a/b"}, p.home / "a" / "b"},
        {{"--unpack-dir", "{CACHE_DIR}/c"}, p.cache_home / "c"},
        {{"--unpack-dir", "{RUNTIME_DIR}/r"}, runtime / "r"},
        {{"--unpack-dir", "{PROGRAM_DIR}/next-to"}, programs / "next-to"},
        {{"--unpack-dir", (p.root / "abs" / "d").string()}, p.root / "abs" / "d"},
        {{"--cache", "--cache-dir", "{HOME}/company/{PROGRAM_BASE}"}, p.home / "company" / "spec"},
        {{"--cache", "--cache-dir", "{TEMP}/c"}, p.tmp / "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[1]);
        const std::string exe = (programs / "spec").string();
        std::vector<std::string> arguments{"-o", exe, "--main", TORVEL_TEST_PROBE_LIBRARY,
                                           "--quiet"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        pack(arguments);
        const outcome o = p.run({exe, "report"}, {{"XDG_RUNTIME_DIR", runtime.string()}});
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string entry = report_value(o.out, "entry");
        EXPECT_EQ(fs::path(entry).parent_path().parent_path(), c.expected_base) << entry;
        // The chosen folder is made and stays; a run's own folder in it is removed.
        EXPECT_TRUE(fs::is_directory(c.expected_base));
        if (c.options[0] == "--unpack-dir") {
            EXPECT_EQ(place::left_in(c.expected_base), std::set<std::string>{});
        }
        fs::remove(exe);
    }
    // The folders chosen in TMPDIR stay, by design: made, never removed.
    for (const char* chosen : {"runs-spec", "c"}) {
        EXPECT_TRUE(fs::is_directory(p.tmp / chosen));
        fs::remove_all(p.tmp / chosen);
    }
    // A file where a folder of the spec should be: named, nothing run.
    const std::string exe = (programs / "blocked").string();
    torvel::test::write_file(p.home / "file", "x");
    pack({"-o", exe, "--main", TORVEL_TEST_PROBE_LIBRARY, "--unpack-dir", "{HOME}/file/runs",
          "--quiet"});
    outcome o = p.run({exe, "report"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("'" + (p.home / "file").string() + "' is a file, not a folder"),
              std::string::npos)
        << o.err;
    // A placeholder without a value at run time: the spec is named.
    pack({"-o", exe, "--main", TORVEL_TEST_PROBE_LIBRARY, "--unpack-dir", "{RUNTIME_DIR}/x",
          "--quiet"});
    o = p.run({exe, "report"}, {{"XDG_RUNTIME_DIR", "relative"}});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("couldn't runtime expand spec '{RUNTIME_DIR}/x' (--unpack-dir)"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
    // A cache root that can't be made, or that is a link: the run goes on in the default mode,
    // and nothing is made through the link.
    torvel::test::write_file(p.root / "blocked-root", "x");
    fs::create_directories(p.root / "link-target");
    fs::create_directory_symlink(p.root / "link-target", p.root / "root-link");
    for (const fs::path& cache_root : {p.root / "blocked-root" / "c", p.root / "root-link"}) {
        SCOPED_TRACE(cache_root.string());
        pack({"-o", exe, "--main", TORVEL_TEST_PROBE_LIBRARY, "--cache", "--cache-dir",
              cache_root.string(), "--quiet"});
        o = p.run({exe, "report"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(report_value(o.out, "entry").rfind((p.tmp / "onefile_").string(), 0), 0u)
            << o.out;
    }
    EXPECT_TRUE(fs::is_empty(p.root / "link-target"));
    p.expect_canaries_intact();
}

TEST_F(LinuxCache, ANoexecFolderEndsAnUnpackDirRunNamingItAndIsNoCacheRoot) {
    if (const std::string why = mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
    place p;
    const fs::path noexec = p.root / "noexec";
    fs::create_directories(noexec);
    const std::string exe = (p.root / "app").string();
    pack({"-o", exe, "--main", TORVEL_TEST_PROBE_LIBRARY, "--unpack-dir",
          (noexec / "runs").string(), "--quiet"});
    const outcome o = p.run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                             "mount -t tmpfs -o noexec,size=8m tmpfs \"$1\" && exec \"$2\" report",
                             "sh", noexec.string(), exe});
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_NE(o.err.find("that --unpack-dir '" + (noexec / "runs").string() +
                         "' names does not allow running programs"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
    // A cache root there: not used, the run goes on in the default mode (TMPDIR allows running).
    pack({"-o", exe, "--main", TORVEL_TEST_PROBE_LIBRARY, "--cache", "--cache-dir",
          (noexec / "cache").string(), "--quiet"});
    const outcome cached =
        p.run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
               "mount -t tmpfs -o noexec,size=8m tmpfs \"$1\" && exec \"$2\" report", "sh",
               noexec.string(), exe});
    EXPECT_EQ(cached.status, 0) << cached.err;
    EXPECT_EQ(report_value(cached.out, "entry").rfind((p.tmp / "onefile_").string(), 0), 0u)
        << cached.out;
    p.expect_canaries_intact();
}

TEST(LinuxCachePacker, RefusesAPlaceholderOfTheOtherSystemNamingIt) {
    const torvel::test::temp_dir work;
    const fs::path dll = work / "main.dll";
    torvel::test::write_file(dll, torvel::test::make_pe({}));
    struct case_ {
        std::string main;
        std::string option;
        std::string spec;
        const char* message;
    };
    const std::string so = TORVEL_TEST_PROBE_LIBRARY;
    const case_ cases[] = {
        {so, "--unpack-dir", "{TEMP}\\x", "separate a Linux executable's folders with '/'"},
        {so, "--unpack-dir", "C:\\x", "names a Windows drive"},
        {so, "--unpack-dir", "\\\\server\\share", "separate a Linux executable's folders"},
        {so, "--unpack-dir", "{PID}/x", "it is not a full path"},
        {so, "--unpack-dir", "{TEMP}/{TIME}", "changes from run to run"},
        {so, "--unpack-dir", "{TEMP}/{FOO}", "unknown or only allowed at its start"},
        {so, "--unpack-dir", "runs", "it is not a full path"},
        {so, "--unpack-dir", "/opt/../x", "'.' or '..' part"},
        {so, "--unpack-dir", "/opt//x", "an empty part"},
        {so, "--cache-dir", "/", "the root can't be the cache root"},
        {dll.string(), "--unpack-dir", "{RUNTIME_DIR}\\x", "{RUNTIME_DIR} is a Linux placeholder"},
        {dll.string(), "--unpack-dir", "{TEMP}/x", "uses '/'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const fs::path out = work / "out";
        std::vector<std::string> arguments{"-o", out.string(), "--main", c.main, "--quiet"};
        if (c.option == "--cache-dir") arguments.push_back("--cache");
        arguments.push_back(c.option);
        arguments.push_back(c.spec);
        const auto result = torvel::test::run_packer(arguments);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("refused " + c.option + " '" + c.spec + "'"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
