// The Linux launcher end to end, natively: executables packed by torvel-pack from the probe
// (tests/linux/fixtures/probe.c) as a main library and as a program, started from a current
// directory of canaries with TMPDIR set to a folder of the test's own that holds canaries too.
// After every run the folder holds nothing but its canaries.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <zstd.h>

#include "tests/linux/linux_runs.h"
#include "tests/packer/test_support.h"
#include "payload/attached_data_format.h"
#include "tests/support/posix_canaries.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvel::test::bytes;

using torvel::test::ended_by;
using torvel::test::ending;
using torvel::test::exit_status;
using torvel::test::has_ended;
using torvel::test::mount_namespace_missing;
using torvel::test::pack;
using torvel::test::run_place;
using torvel::test::spawned;

// Starts the command in place and blocks until it has ended. The out and err strings are filled
// only after that, so they hold what the whole run wrote; pass nullptr for a stream the test does
// not need. The variables go to place.start along with the arguments.
ending run_to_end(const std::vector<std::string>& arguments, const run_place& place,
                  std::string* out = nullptr, std::string* err = nullptr,
                  const std::map<std::string, std::string>& variables = {}) {
    spawned run = place.start(arguments, variables);
    const ending e = run.finish();
    if (out != nullptr) *out = run.out();
    if (err != nullptr) *err = run.err();
    return e;
}

// The executables every test runs, packed once: the probe as a main library with a folder of
// data (an executable script, a plain file, a file in a subfolder), and as a program.
class LinuxLauncher : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite, because packing is slow next to a run. The
    // tests share both executables and must not change them; those that need other data pack an
    // executable of their own into a new subfolder or file under suite_.
    static void SetUpTestSuite() {
        suite_ = new torvel::test::temp_dir();
        const fs::path data = *suite_ / "data";
        fs::create_directories(data / "sub");
        torvel::test::write_file(data / "tool.sh", "#!/bin/sh\necho tool\n");
        // Mode 0750. The group bits are there to be lost: the test of modes expects this file to
        // come out as 700.
        fs::permissions(data / "tool.sh",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        torvel::test::write_file(data / "plain.txt", "plain\n");
        // Mode 0604, so the unpacked 600 shows that a read bit for others is dropped too.
        fs::permissions(data / "plain.txt",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        torvel::test::write_file(data / "sub" / "inner.txt", "inner\n");
        main_exe_ = (*suite_ / "app-main").string();
        run_exe_ = (*suite_ / "app-run").string();
        torvel::test::pack_probe_both_ways(data, main_exe_, run_exe_);
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }
    // Picks the form under test: true is the probe packed as a program (--run), false the probe
    // packed as a main library (--main). Most tests loop over both, since the two are started
    // differently but must behave alike.
    static const std::string& exe(bool program) { return program ? run_exe_ : main_exe_; }

    // A pointer, so that the folder is made and destroyed by the suite's set-up and tear-down
    // rather than with the process's other static objects.
    static torvel::test::temp_dir* suite_;
    static std::string main_exe_, run_exe_;
};
torvel::test::temp_dir* LinuxLauncher::suite_ = nullptr;
std::string LinuxLauncher::main_exe_, LinuxLauncher::run_exe_;

// Six endings in both forms, twelve runs. A child ended by a signal must make the whole run end by
// that signal: ended_by(15) is a different ending from any exit status, so a launcher that turned
// the signal into a number would fail here.
TEST_F(LinuxLauncher, ExitCodesAndSignalsPassOn) {
    struct case_ {
        std::vector<std::string> arguments;
        ending expected;
    };
    const case_ cases[] = {
        {{"exit", "0"}, exit_status(0)},     {{"exit", "7"}, exit_status(7)},
        {{"exit", "255"}, exit_status(255)}, {{"signal", "15"}, ended_by(15)},
        {{"signal", "11"}, ended_by(11)},    {{"signal", "6"}, ended_by(6)},
    };
    for (bool program : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((program ? "--run " : "--main ") + c.arguments[0] + " " + c.arguments[1]);
            run_place place;
            std::vector<std::string> arguments{exe(program)};
            // The executable comes first, as the word to start, and the probe's command follows
            // it.
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            std::string err;
            const ending e = run_to_end(arguments, place, nullptr, &err);
            EXPECT_EQ(e, c.expected) << torvel::test::describe(e) << "\n" << err;
            place.expect_clean();
        }
    }
}

// Lines "key rest" of a probe's report.
std::map<std::string, std::string> report_lines(const std::string& out, const std::string& key) {
    // Splits each matching line into a name and a value at the first space after the key: "arg 2
    // two words" becomes lines["2"] = "two words", and "arg 3 " becomes an empty value. A line
    // with one word after the key, such as "folder /x/y", has that word as its name and no value.
    // A name that comes twice keeps its last value.
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The space is part of what is compared, so the key "arg" does not pick up lines of a
        // longer key that starts with it. rfind with position 0 looks only at the start of the
        // line.
        if (line.rfind(key + " ", 0) != 0) continue;
        const std::string rest = line.substr(key.size() + 1);
        const auto space = rest.find(' ');
        lines[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    return lines;
}

TEST_F(LinuxLauncher, TheApplicationSeesItsArgumentsVariablesAndModes) {
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "--run" : "--main");
        run_place place;
        std::string out, err;
        const ending e =
            run_to_end({exe(program), "report", "two words", "", "ünï"}, place, &out, &err);
        ASSERT_EQ(e, exit_status(0)) << err;
        const auto args = report_lines(out, "arg");
        const auto env = report_lines(out, "env");
        const auto modes = report_lines(out, "mode");
        // The path is the first word after "folder", so report_lines has it as the map's key, not
        // as a value.
        const std::string folder = report_lines(out, "folder").begin()->first;
        // The run's folder: onefile_<the parent's id>_<6 digits>_<11 characters> in TMPDIR.
        const std::regex folder_form(
            std::regex_replace(place.base.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                               R"(\$&)") +
            "/onefile_" + env.at("TORVEL_ONEFILE_PARENT") + "_[0-9]{6}_[A-Za-z0-9_-]{11}");
        // regex_match takes the whole path or nothing, so anything extra after the eleven
        // characters fails. The special characters of the temporary folder's path were given a
        // backslash first, so a dot in it stands for a dot only.
        EXPECT_TRUE(std::regex_match(folder, folder_form)) << folder;
        // A packed program sees its own unpacked file as argument 0, while a main library sees the
        // packed executable that was started. TORVEL_ORIGINAL_ARGV0, checked below, is the packed
        // executable in both forms.
        EXPECT_EQ(args.at("0"), program ? folder + "/probe" : exe(false));
        // Argument 1 is the probe's command, "report", so the words under test start at 2. The
        // count of five below is argument 0, the command and three words; it would be four if the
        // empty word were lost on the way.
        EXPECT_EQ(args.at("2"), "two words");
        EXPECT_EQ(args.at("3"), "");
        EXPECT_EQ(args.at("4"), "ünï");
        EXPECT_EQ(args.size(), 5u);
        EXPECT_EQ(env.at("TORVEL_ONEFILE_DIRECTORY"),
                  fs::path(exe(program)).parent_path().string());
        EXPECT_EQ(env.at("TORVEL_ORIGINAL_ARGV0"), exe(program));
        // The folder's name can be put together again from the three variables, so this also
        // proves that they describe this run's folder and not merely one of the right form.
        EXPECT_EQ(folder, place.base.string() + "/onefile_" + env.at("TORVEL_ONEFILE_PARENT") +
                              "_" + env.at("TORVEL_ONEFILE_TIME_US") + "_" +
                              env.at("TORVEL_ONEFILE_RANDOM"));
        // An execute bit packed is an execute bit for the owner, nothing for anyone else.
        EXPECT_EQ(modes.at(program ? "probe" : "libprobe.so"), "700");
        EXPECT_EQ(modes.at("tool.sh"), "700");
        EXPECT_EQ(modes.at("plain.txt"), "600");
        EXPECT_EQ(modes.at("sub"), "700");
        EXPECT_EQ(modes.at("sub/inner.txt"), "600");
        place.expect_clean();
    }
}

TEST_F(LinuxLauncher, TheApplicationStartingItsExecutableAgainRunsFromTheSameFolder) {
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "--run" : "--main");
        run_place place;
        std::string out, err;
        EXPECT_EQ(run_to_end({exe(program), "again"}, place, &out, &err), exit_status(40)) << err;
        // The outer run's entry, then the inner one's report: the same file, no second folder.
        std::vector<std::string> entries;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("entry ", 0) == 0) entries.push_back(line);
        }
        // Asserted before the comparison, which reads both elements: with a single line the inner
        // run never reported, and there would be nothing to compare. Status 40 above shows that
        // the inner run's outcome came back through the outer one.
        ASSERT_EQ(entries.size(), 2u) << out;
        EXPECT_EQ(entries[0], entries[1]);
        place.expect_clean();
    }
}

// The probe puts links into its own folder before it ends. The removal has to delete the links
// themselves: following a symbolic link to a folder would empty a folder outside, which the check
// of the canaries in expect_clean would show.
TEST_F(LinuxLauncher, TheRemovalLeavesWhatLinksPointToAndPassesThroughNothing) {
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "--run" : "--main");
        run_place place;
        std::string err;
        EXPECT_EQ(run_to_end({exe(program), "plant"}, place, nullptr, &err), exit_status(0)) << err;
        place.expect_clean();
        // The canary that a hard link in the folder shared is back to one name.
        struct stat status {};
        // Fails if the canary itself was deleted. Only then does the count below mean something: 1
        // says that the link in the folder is gone and the file is not, while 2 would mean that a
        // link was left somewhere.
        ASSERT_EQ(stat((place.cwd / "torvel_canary.txt").c_str(), &status), 0);
        EXPECT_EQ(status.st_nlink, 1u);
    }
}

TEST_F(LinuxLauncher, TheRemovalNeverEntersAnotherFileSystem) {
    // A mount needs a namespace of its own, which not every machine or container allows. The
    // helper returns the reason when it is missing, and the test is then skipped with that reason
    // rather than failed.
    if (const std::string why = mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
    run_place place;
    // The application mounts a tmpfs inside its folder; the removal leaves what is mounted and
    // the folders that hold it. The script reports what is left, then unmounts and removes it.
    const std::string script =
        "cd \"$2\" && \"$3\" mount; status=$?; for kept in \"$1\"/onefile_*/mounted/kept.txt; do "
        "[ -f \"$kept\" ] && echo kept; umount \"${kept%/kept.txt}\" && rm -r "
        "\"${kept%/mounted/kept.txt}\"; "
        "done; exit $status";
    std::string out, err;
    // The word "sh" after the script fills $0, so the temporary folder is $1, the current
    // directory $2 and the executable $3. The mount is visible only inside the namespace that
    // unshare makes, so the script itself must look for the file and unmount before it ends.
    const ending e = run_to_end({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh",
                                 place.base.string(), place.cwd.string(), exe(false)},
                                place, &out, &err);
    EXPECT_EQ(e, exit_status(0)) << err;
    // If the removal had gone into the mount, the file would be gone, the pattern would match
    // nothing and the output would be empty. Exactly one line also means that exactly one run
    // folder was left.
    EXPECT_EQ(out, "kept\n") << err;
    place.expect_clean();
}

// The link's own path must appear in the folder's name, not the path it leads to, so that the
// application sees the place the user gave. The link has to outlive the clean-up as well.
TEST_F(LinuxLauncher, ATemporaryFolderThatIsALinkIsUsedAsTheFolderItNames) {
    run_place place;
    const fs::path link = place.root / "tmp-link";
    fs::create_directory_symlink(place.base, link);
    std::string out, err;
    EXPECT_EQ(run_to_end({exe(false), "report"}, place, &out, &err, {{"TMPDIR", link.string()}}),
              exit_status(0))
        << err;
    EXPECT_EQ(report_lines(out, "folder").begin()->first.rfind(link.string() + "/onefile_", 0), 0u)
        << out;
    EXPECT_TRUE(fs::is_symlink(link));
    // Given with final slashes: the same folder, named without them.
    EXPECT_EQ(
        run_to_end({exe(false), "report"}, place, &out, &err, {{"TMPDIR", link.string() + "//"}}),
        exit_status(0))
        << err;
    // With "//" at the end of TMPDIR the name still has one slash before "onefile_": a path built
    // by plain joining would hold three and would not start with this text.
    EXPECT_EQ(report_lines(out, "folder").begin()->first.rfind(link.string() + "/onefile_", 0), 0u)
        << out;
    place.expect_clean();
}

// Every case sends one signal to the parent alone, never to the child, so whatever the child does
// about it came through the launcher. The outcome is the child's if it decides in time, and the
// stop signal's otherwise.
TEST_F(LinuxLauncher, StopSignalsGiveTheChildItsGraceThenCleanUp) {
    struct case_ {
        bool program;
        std::vector<std::string> arguments;
        int sig;
        ending expected;
        bool waits_for_grace;
    };
    const case_ cases[] = {
        {false, {"sleep", "30"}, SIGINT, ended_by(SIGINT), false},
        {true, {"sleep", "30"}, SIGINT, ended_by(SIGINT), false},
        {false, {"sleep", "30"}, SIGHUP, ended_by(SIGHUP), false},
        {false, {"sleep", "30"}, SIGQUIT, ended_by(SIGQUIT), false},
        // The child's own decision within its grace is the run's outcome.
        {false, {"trap", "42"}, SIGINT, exit_status(42), false},
        {true, {"trap", "43"}, SIGTERM, exit_status(43), false},
        // A child that ignores the stop is killed once its grace is over; the run ends by the stop.
        {false, {"ignore"}, SIGTERM, ended_by(SIGTERM), true},
        {true, {"ignore"}, SIGINT, ended_by(SIGINT), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.program ? "--run " : "--main ") + c.arguments[0] + " " + strsignal(c.sig));
        run_place place;
        std::vector<std::string> arguments{exe(c.program)};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        spawned run = place.start(arguments);
        // The probe says "ready" once its command is under way. A signal sent earlier could arrive
        // during unpacking or before the probe is set to trap or ignore it, and the run would then
        // end by the signal instead of, for example, with status 42.
        ASSERT_TRUE(run.wait_for_line("ready", 10s)) << run.err();
        // Taken before the signal is sent, so the measured time can only be longer than the real
        // wait, never shorter, and the lower bound below holds.
        const auto sent = std::chrono::steady_clock::now();
        kill(run.pid(), c.sig);
        const ending e = run.finish();
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ(e, c.expected) << torvel::test::describe(e) << "\n" << run.err();
        if (c.waits_for_grace) {
            // A child that ignores the stop may not be killed sooner than 4.9 s after the signal,
            // nor may the run drag on to 9 s. The other cases must finish within 4 s, a limit
            // below 4.9, so a launcher that sat out the whole grace after its child had ended
            // would fail them.
            EXPECT_GE(took, 4900ms);
            EXPECT_LT(took, 9s);
        } else {
            EXPECT_LT(took, 4s);
        }
        place.expect_clean();
    }
}

TEST_F(LinuxLauncher, AStopAtAnyMomentOfUnpackingLeavesNothing) {
    // Enough data that unpacking takes a while: 40 MiB that compress to little.
    const fs::path data = *suite_ / "bulk";
    fs::create_directories(data);
    for (int i = 0; i < 40; ++i) {
        torvel::test::write_file(data / ("part" + std::to_string(i)),
                                 torvel::test::sample_content(1 << 20, i));
    }
    const std::string big = (*suite_ / "app-big").string();
    pack({"-o", big, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", data.string(), "--level", "1",
          "--quiet"});
    int stopped_before_the_child = 0;
    // Sixteen runs, at 0, 8, 16 and so on up to 120 ms, spread the signal over start, unpacking
    // and the child's first moments. The ending is the same at each delay; only how far the run
    // got differs.
    for (int delay_ms = 0; delay_ms <= 120; delay_ms += 8) {
        SCOPED_TRACE("SIGINT after " + std::to_string(delay_ms) + " ms");
        run_place place;
        spawned run = place.start({big, "sleep", "30"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(run.pid(), SIGINT);
        const ending e = run.finish();
        EXPECT_EQ(e, ended_by(SIGINT)) << torvel::test::describe(e) << "\n" << run.err();
        // Without a "ready" line the child had not got as far as its command when the stop came.
        // The count must be above zero after the loop, or on a fast machine the delays might all
        // have missed the unpacking and the test would prove nothing about it.
        if (run.out().find("ready") == std::string::npos) ++stopped_before_the_child;
        place.expect_clean();
    }
    EXPECT_GT(stopped_before_the_child, 0);
    // A stop as soon as the run's folder exists: unpacking is under way.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("SIGINT once the folder exists, round " + std::to_string(round));
        run_place place;
        spawned run = place.start({big, "sleep", "30"});
        const auto end = std::chrono::steady_clock::now() + 5s;
        // Polls without a sleep on purpose: even a few milliseconds of waiting could let the
        // unpacking finish. The five-second limit ends the loop if no folder ever comes, and the
        // assertion after it tells that apart from success.
        while (run_place::left_in(place.base).empty() && std::chrono::steady_clock::now() < end) {
        }
        ASSERT_FALSE(run_place::left_in(place.base).empty()) << "no folder was made";
        kill(run.pid(), SIGINT);
        const ending e = run.finish();
        EXPECT_EQ(e, ended_by(SIGINT)) << torvel::test::describe(e) << "\n" << run.err();
        // Unlike the loop of delays, here the stop must have come before the child in every round,
        // since the signal follows the folder's making at once and 40 MiB still have to be
        // written.
        EXPECT_EQ(run.out().find("ready"), std::string::npos) << "the child started";
        place.expect_clean();
    }
}

// A large record that decodes far faster than it is written (zeros), then many small files:
// the decoding thread runs a whole ring ahead of the writer, and every byte still lands in its
// own file, in order.
TEST_F(LinuxLauncher, DecodingFarAheadOfTheWriterKeepsEveryByteInPlace) {
    const fs::path data = *suite_ / "far_ahead";
    fs::create_directories(data / "small");
    // 64 MiB of zeros, which shrink to almost nothing when packed, so decoding them costs far less
    // than writing them out.
    torvel::test::write_file(data / "a_large.bin", std::string(64 << 20, '\0'));
    for (int i = 0; i < 400; ++i) {
        // Lengths run from 100 to 499 bytes and the second argument from 300 to 699, so no two of
        // these files have the same length: content that landed in a neighbour's file is sure to
        // show.
        torvel::test::write_file(data / "small" / ("f" + std::to_string(i)),
                                 torvel::test::sample_content(100 + i, 300 + i));
    }
    const std::string packed = (*suite_ / "app-far-ahead").string();
    pack({"-o", packed, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", data.string(), "--quiet"});
    run_place place;
    // The sleeping child keeps the run alive, and with it the folder, which is removed when the
    // run ends. The files have to be compared before the signal is sent below.
    spawned run = place.start({packed, "sleep", "30"});
    ASSERT_TRUE(run.wait_for_line("ready", 30s)) << run.err();
    const auto left = run_place::left_in(place.base);
    ASSERT_EQ(left.size(), 1u);
    const fs::path folder = place.base / *left.begin();
    std::size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (!entry.is_regular_file()) continue;
        // Walks the source and looks up the same relative path in the run's folder, so a file that
        // was not unpacked is noticed too. The library, which is not in the source folder, is not
        // compared.
        const fs::path unpacked = folder / fs::relative(entry.path(), data);
        EXPECT_EQ(torvel::test::read_file(unpacked), torvel::test::read_file(entry.path()))
            << unpacked;
        ++compared;
    }
    // The large file and the 400 small ones. Without the count, a walk that found no files would
    // pass.
    EXPECT_EQ(compared, 401u);
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.finish(), ended_by(SIGTERM));
    place.expect_clean();
}

TEST_F(LinuxLauncher, AKilledParentTakesItsChildWithIt) {
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "--run" : "--main");
        run_place place;
        const fs::path pid_file = place.root / "child.pid";
        spawned run = place.start({exe(program), "pid", pid_file.string()});
        ASSERT_TRUE(run.wait_for_line("ready", 10s)) << run.err();
        pid_t child = 0;
        std::ifstream(pid_file) >> child;
        ASSERT_GT(child, 0);
        // The child must be seen alive before the kill; one that had already ended by itself would
        // satisfy the check below for the wrong reason.
        ASSERT_FALSE(has_ended(child));
        // SIGKILL cannot be caught, so the parent gets no chance to stop its child or to remove
        // its folder.
        kill(run.pid(), SIGKILL);
        EXPECT_EQ(run.finish(), ended_by(SIGKILL));
        // The parent's end does not wait for the child's, so the child gets up to three seconds to
        // disappear. Its probe command would otherwise keep running and be found alive at the
        // limit.
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (!has_ended(child) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(has_ended(child)) << "the child " << child << " outlived its killed parent";
        // A killed parent leaves its folder; the next start sweeps it (dead_runs_test.cpp).
        EXPECT_EQ(run_place::left_in(place.base).size(), 1u);
        // No later run comes in this test to sweep the folder, so it is removed by hand along with
        // the file of the process id, before expect_clean looks for leftovers.
        for (const auto& left : run_place::left_in(place.base)) fs::remove_all(place.base / left);
        fs::remove(pid_file);
        place.expect_clean();
    }
}

// A command run in a mount namespace of its own where folder is a small tmpfs mounted noexec.
std::vector<std::string> with_noexec_mount(const fs::path& folder,
                                           const std::vector<std::string>& command) {
    // The shell mounts on $1, drops it with shift, and "$@" is then the command alone. exec puts
    // the command in the shell's place, so its exit status or signal is what the test sees. If the
    // mount fails, the command is not started. The mount vanishes with the namespace when the
    // command ends.
    std::vector<std::string> arguments{
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount -t tmpfs -o noexec,size=8m tmpfs \"$1\" && shift && exec \"$@\"",
        "sh",
        folder.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

TEST_F(LinuxLauncher, ANoexecTemporaryFolderIsPassedOverOrNamed) {
    if (const std::string why = mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "--run" : "--main");
        run_place place;
        const fs::path noexec = place.root / "noexec";
        const fs::path runtime = place.root / "runtime";
        fs::create_directories(noexec);
        fs::create_directories(runtime);
        // The fallback folder gets canaries of its own, because it lies beside the place's usual
        // temporary folder. It is checked separately after the run, both for leftovers and for
        // damage.
        plant_posix_canaries(runtime);
        // /tmp's place taken by a noexec folder: XDG_RUNTIME_DIR is used instead.
        std::string out, err;
        ending e =
            run_to_end(with_noexec_mount(noexec, {exe(program), "report"}), place, &out, &err,
                       {{"TMPDIR", noexec.string()}, {"XDG_RUNTIME_DIR", runtime.string()}});
        ASSERT_EQ(e, exit_status(0)) << err;
        EXPECT_EQ(
            report_lines(out, "folder").begin()->first.rfind(runtime.string() + "/onefile_", 0), 0u)
            << out;
        EXPECT_EQ(run_place::left_in(runtime), std::vector<std::string>{});
        for (const auto& damage : posix_canary_damage(runtime)) ADD_FAILURE() << damage;
        // No place that allows execution: the run fails at once, naming the variable to set.
        const auto started = std::chrono::steady_clock::now();
        // The same wrapper makes a fresh noexec mount, since the first one went with its
        // namespace. Now the runtime folder is unset by an empty value and the cache folder points
        // to the noexec mount as well, so none of the three variables offers a usable place.
        e = run_to_end(with_noexec_mount(noexec, {exe(program), "report"}), place, &out, &err,
                       {{"TMPDIR", noexec.string()},
                        {"XDG_RUNTIME_DIR", ""},
                        {"XDG_CACHE_HOME", noexec.string()}});
        // Status 2 is the launcher's own failure. The output must hold no report, which shows that
        // the application never started, and the short limit shows that the launcher did not keep
        // trying.
        EXPECT_EQ(e, exit_status(2)) << out;
        EXPECT_NE(err.find("set TMPDIR"), std::string::npos) << err;
        EXPECT_EQ(out.find("report"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        place.expect_clean();
    }
}

TEST_F(LinuxLauncher, AFullTemporaryFolderEndsTheRunAndLeavesNothing) {
    if (const std::string why = mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
    const fs::path data = *suite_ / "full";
    fs::create_directories(data);
    // Four files of 1 MiB come to 4 MiB once unpacked, twice what the 2 MiB tmpfs below can hold,
    // so the space must run out partway however well they compress.
    for (int i = 0; i < 4; ++i) {
        torvel::test::write_file(data / ("part" + std::to_string(i)),
                                 torvel::test::sample_content(1 << 20, 100 + i));
    }
    const std::string exe = (*suite_ / "app-full").string();
    pack({"-o", exe, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", data.string(), "--quiet"});
    run_place place;
    const fs::path small = place.root / "small";
    fs::create_directories(small);
    // The run in a 2 MiB tmpfs; what it leaves there is listed before the namespace goes.
    const std::string script =
        "mount -t tmpfs -o size=2m tmpfs \"$1\" && cd \"$2\" && \"$3\" exit 0; status=$?; "
        "echo left: $(ls -A \"$1\"); exit $status";
    std::string out, err;
    // $1 is the folder that becomes the tmpfs, $2 the current directory and $3 the executable.
    // TMPDIR names the same folder as $1, so the run unpacks into the small mount.
    const ending e = run_to_end({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh",
                                 small.string(), place.cwd.string(), exe},
                                place, &out, &err, {{"TMPDIR", small.string()}});
    EXPECT_EQ(e, exit_status(2)) << err;
    EXPECT_NE(err.find("couldn't unpack file to target path"), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    // The listing is not quoted in the script, so an empty one adds no word and echo prints
    // "left:" with the line's end right after it. A leftover would give "left: name" and this text
    // would not be found.
    EXPECT_NE(out.find("left:\n"), std::string::npos) << out;
    place.expect_clean();
}

// A hand-made record: its name in UTF-16 (any units), its size field, its content.
struct hand_record {
    std::u16string name;
    // Written as it stands and not taken from content, so a record can claim what it does not
    // hold: 1000 with the content "short" promises 995 bytes that never come. It can also carry
    // the execute mark in one of its bits.
    std::uint64_t size;
    std::string content;
};
// Lays the records out one after another: the name's UTF-16 units, low byte first, a zero unit,
// the size in eight bytes, low byte first, then the content. {u"a.txt", 5, "hello"} takes 10 + 2 +
// 8 + 5 = 25 bytes. The end marker is one more zero unit, in effect an empty name; leaving it out
// makes a stream cut short between records.
bytes hand_stream(const std::vector<hand_record>& records, bool end_marker = true) {
    bytes out;
    auto put16 = [&](std::uint16_t u) {
        out.push_back(static_cast<std::byte>(u & 0xFF));
        out.push_back(static_cast<std::byte>(u >> 8));
    };
    for (const auto& r : records) {
        for (char16_t u : r.name) put16(u);
        put16(0);
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<std::byte>((r.size >> (8 * i)) & 0xFF));
        for (char c : r.content) out.push_back(static_cast<std::byte>(c));
    }
    if (end_marker) put16(0);
    return out;
}

TEST_F(LinuxLauncher, DamagedAttachedDataIsRefusedAndLeavesNothing) {
    // The real library goes first in nearly every case, so the launcher has a valid main library
    // and the refusal can come only from what follows it.
    const auto probe = torvel::test::read_file(TORVEL_TEST_PROBE_LIBRARY);
    const std::string library(reinterpret_cast<const char*>(probe.data()), probe.size());
    const hand_record main_library{u"libprobe.so", library.size(), library};
    struct case_ {
        const char* what;
        bytes container;
        ending expected;
        // Empty where the run ends by SIGABRT: an empty text is found in any output, so only the
        // ending is checked there.
        const char* report;  // in standard error
    };
    // The frame and its checksum are made over the bad stream, so decoding itself succeeds and the
    // launcher's own checks of names and sizes have to refuse the record. The two cases altered
    // below are damaged after this step instead.
    auto packed = [](const bytes& stream) {
        return torvel::test::container({torvel::test::checksummed_frame(stream)});
    };
    bytes flipped = packed(hand_stream({main_library, {u"a.txt", 5, "hello"}}));
    // Exclusive or with a value that is not zero is sure to change the byte, whatever it was.
    flipped[flipped.size() / 2] ^= std::byte{0x5A};
    bytes wrong_magic = packed(hand_stream({main_library}));
    wrong_magic[2] = std::byte{'X'};
    // The names are tried with both '\' and '/' because either can separate parts.
    // "sub/../../escape.txt" goes down one folder and up two, so it would land beside the run's
    // folder. A lone 0xD800 is half of a UTF-16 pair and stands for no character. The case without
    // records is a stream of the end marker alone.
    const case_ cases[] = {
        {"a name that climbs out", packed(hand_stream({main_library, {u"..\\escape.txt", 1, "x"}})),
         exit_status(2), "failed to open"},
        {"a name that climbs out by slashes",
         packed(hand_stream({main_library, {u"sub/../../escape.txt", 1, "x"}})), exit_status(2),
         "failed to open"},
        {"an absolute name", packed(hand_stream({main_library, {u"\\escape.txt", 1, "x"}})),
         exit_status(2), "failed to open"},
        {"an empty part", packed(hand_stream({main_library, {u"a\\\\b.txt", 1, "x"}})),
         exit_status(2), "failed to open"},
        {"a '.' part", packed(hand_stream({main_library, {u"a\\.\\b.txt", 1, "x"}})),
         exit_status(2), "failed to open"},
        {"an unpaired surrogate",
         packed(hand_stream({main_library, {std::u16string(1, char16_t(0xD800)), 1, "x"}})),
         exit_status(2), "failed to open"},
        {"a size past the stream", packed(hand_stream({main_library, {u"a.txt", 1000, "short"}})),
         exit_status(2), "couldn't decode attached data"},
        {"a stream cut short", packed(hand_stream({main_library, {u"a.txt", 5, "hello"}}, false)),
         exit_status(2), "couldn't decode attached data"},
        {"a damaged frame", flipped, exit_status(2), "couldn't decode attached data"},
        {"a wrong magic", wrong_magic, exit_status(2), "couldn't find attached data header"},
        {"no records", packed(hand_stream({})), exit_status(2), "holds no main library"},
        {"a name past its limit",
         packed(hand_stream({main_library, {std::u16string(1024, u'n'), 1, "x"}})),
         ended_by(SIGABRT), ""},
    };
    const torvel::test::temp_dir work;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path data = work / ("case" + std::to_string(index) + ".qoz");
        // The index moves on only here, after the data file has used it, so case 0 has "case0.qoz"
        // and "case0" and the names never clash.
        const fs::path exe = work / ("case" + std::to_string(index++));
        torvel::test::write_file(data, c.container);
        // The prepared container is attached as it is to the Linux launcher. Packing from --main
        // would build sound data and could not produce these cases.
        pack({"-o", exe.string(), "--attach-payload", data.string(), "--launcher-image",
              TORVEL_TEST_LINUX_LAUNCHER, "--quiet"});
        run_place place;
        std::string err;
        const ending e = run_to_end({exe.string(), "exit", "0"}, place, nullptr, &err);
        EXPECT_EQ(e, c.expected) << torvel::test::describe(e) << "\n" << err;
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        // Looks for the file a climbing name would have made above the temporary folder;
        // expect_clean covers the temporary folder itself.
        EXPECT_FALSE(fs::exists(place.root / "escape.txt"));
        EXPECT_FALSE(fs::exists(place.root.path().parent_path() / "escape.txt"));
        place.expect_clean();
    }
    // A locator whose length runs past the file.
    const fs::path exe = work / "past-the-end";
    {
        pack({"-o", exe.string(), "--main", TORVEL_TEST_PROBE_LIBRARY, "--quiet"});
        auto image = torvel::test::read_file(exe);
        const std::string tag = "TORVEL-LOCATOR-3";
        const std::string text(reinterpret_cast<const char*>(image.data()), image.size());
        const auto at = text.find(tag);
        ASSERT_NE(at, std::string::npos);
        // Eight bytes of 0x7F make 0x7F7F7F7F7F7F7F7F, the same number in either byte order and
        // positive even when signed, far past the end of any file. Only the locator is changed, so
        // the launcher must reject the length before it trusts it.
        for (int i = 0; i < 8; ++i) image[at + 24 + i] = std::byte{0x7F};
        torvel::test::write_file(exe, image);
        run_place place;
        std::string err;
        EXPECT_EQ(run_to_end({exe.string(), "exit", "0"}, place, nullptr, &err), exit_status(2));
        EXPECT_NE(err.find("couldn't find attached data header"), std::string::npos) << err;
        place.expect_clean();
    }
}

TEST(LinuxPacker, RefusesWhatALinuxExecutableHasNoPlaceFor) {
    const torvel::test::temp_dir work;
    const std::string out = (work / "app").string();
    struct case_ {
        std::vector<std::string> arguments;
        const char* message;
    };
    const case_ cases[] = {
        {{"--main", TORVEL_TEST_PROBE_LIBRARY, "--icon", "app.ico"},
         "refused --icon for a Linux executable"},
        {{"--main", TORVEL_TEST_PROBE_LIBRARY, "--console"},
         "refused --console for a Linux executable"},
        {{"--run", TORVEL_TEST_PROBE_PROGRAM, "--progress", "--error-dialog"},
         "refused --progress, --error-dialog for a Linux executable"},
        {{"--main", TORVEL_TEST_PROBE_LIBRARY, "--version-info", "ProductName=x"},
         "refused --version-info"},
        {{"--main", TORVEL_TEST_PROBE_LIBRARY, "--splash", "x.png"},
         "refused --splash for a Linux executable"},
        {{"--main", TORVEL_TEST_PROBE_LIBRARY, "--unpack-dir", "{TEMP}\\app"},
         "separate a Linux executable's folders with '/'"},
        {{"--main", TORVEL_TEST_NO_RUN_CODE}, "does not export 'run_code'"},
        {{"--main", TORVEL_TEST_PROBE_PROGRAM}, "is a program, not a shared object"},
        {{"--run", TORVEL_TEST_PROBE_LIBRARY}, "is a shared object, not a program"},
    };
    // Each case must fail with the packer's status 1 and its own message. The output path is the
    // same for all of them, so a file left by one refusal would be caught at once by the check at
    // the end of the loop.
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"-o", out};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.arguments.back());
        const auto result = torvel::test::run_packer(arguments);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(LinuxPacker, OnlyALinuxExecutableMayCarryTheExecuteMark) {
    const torvel::test::temp_dir work;
    // Ten characters, so the size field is 10 with the execute bit added. The bit must not count
    // towards the size: together with the two bytes of notes.txt the total reported below is 12.
    const std::string library = "just bytes";
    const auto data = work / "marked.qoz";
    torvel::test::write_file(
        data, torvel::test::container({torvel::test::checksummed_frame(
                  hand_stream({{u"main", library.size() | record_size_executable_bit, library},
                               {u"notes.txt", 2, "hi"}}))}));
    // Attached to the Windows launcher: --verify refuses the mark, which that launcher would read
    // as a size past the stream.
    pack({"-o", (work / "windows.exe").string(), "--attach-payload", data.string(), "--quiet"});
    // The packer attaches the data without complaint; it is --verify that must name the record and
    // the mark.
    auto result = torvel::test::run_packer({"--verify", (work / "windows.exe").string()});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.err.find("record 0 'main': its size carries the execute mark"),
              std::string::npos)
        << result.err;
    // Attached to the Linux launcher, and alone: the mark is read as a mark.
    pack({"-o", (work / "linux").string(), "--attach-payload", data.string(), "--launcher-image",
          TORVEL_TEST_LINUX_LAUNCHER, "--quiet"});
    // The data file alone is tested beside the executable, since without a launcher in front of it
    // there is nothing that would forbid the mark.
    for (const auto& file : {work / "linux", data}) {
        result = torvel::test::run_packer({"--verify", file.string()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("OK: 2 records, 12 bytes"), std::string::npos) << result.out;
    }
    result = torvel::test::run_packer({"--list", (work / "linux").string()});
    // The size column shows the plain 10, with the mark moved to a column of its own: "x" for
    // main, "-" for the file without it.
    EXPECT_NE(result.out.find("             10  x  main\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("              2  -  notes.txt\n"), std::string::npos) << result.out;
}

TEST(LinuxPacker, TheOutputIsReproducibleAndReadBack) {
    const torvel::test::temp_dir work;
    torvel::test::write_file(work / "data" / "run.sh", "#!/bin/sh\n");
    fs::permissions(work / "data" / "run.sh", fs::perms::owner_all);
    torvel::test::write_file(work / "data" / "notes.txt", "notes\n");
    const std::string first = (work / "first").string(), second = (work / "second").string();
    // One thread for the first output and two for the second, so the comparison below also shows
    // that the number of threads leaves no trace in the bytes.
    for (const auto& out : {first, second}) {
        pack({"-o", out, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", (work / "data").string(),
              "--threads", out == first ? "1" : "2", "--quiet"});
    }
    EXPECT_EQ(torvel::test::read_file(first), torvel::test::read_file(second));
    EXPECT_TRUE(fs::status(first).permissions() != fs::perms::none &&
                (fs::status(first).permissions() & fs::perms::owner_exec) != fs::perms::none);
    const auto list = torvel::test::run_packer({"--list", first});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("system: Linux x86-64"), std::string::npos) << list.out;
    // The two spaces before each name rule out a folder in front of it: --add takes the contents
    // of "data", not the folder itself. The marks follow the files' modes, "x" for run.sh with its
    // owner's execute bit and "-" for notes.txt.
    EXPECT_TRUE(std::regex_search(list.out, std::regex(R"(\d+  x  libprobe\.so\n)"))) << list.out;
    EXPECT_TRUE(std::regex_search(list.out, std::regex(R"(\d+  -  notes\.txt\n)"))) << list.out;
    EXPECT_TRUE(std::regex_search(list.out, std::regex(R"(\d+  x  run\.sh\n)"))) << list.out;
    const auto verify = torvel::test::run_packer({"--verify", first});
    EXPECT_EQ(verify.status, 0) << verify.err;
    // The library, run.sh and notes.txt; the folder that was added is not a record.
    EXPECT_NE(verify.out.find("OK: 3 records"), std::string::npos) << verify.out;
}

}  // namespace
