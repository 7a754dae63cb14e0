/*
 * Starts programs under test as child processes in a prepared set of folders, then checks how they
 * ended and what they left behind. A run_place makes the folders and plants canaries in some of
 * them; its start() hands over to spawned, which forks, sends both output streams to numbered
 * files and executes the program. Tests read those files while the child runs or afterwards,
 * collect its ending with finish(), and then ask the run_place whether the folders are as they
 * were. The free functions at the end pack probe programs and tell whether a mount namespace or a
 * process is there.
 */
#include "tests/linux/linux_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/posix_canaries.h"

extern "C" char** environ;

namespace torvel::test {

namespace fs = std::filesystem;

std::string describe(const ending& e) {
    return e.by_signal ? "signal " + std::to_string(e.value) : "exit " + std::to_string(e.value);
}

spawned::spawned(const std::vector<std::string>& arguments, const fs::path& cwd,
                 const fs::path& logs, const std::map<std::string, std::string>& variables) {
    // Numbers are shared by every spawned in the test process, so runs with the same logs folder
    // get out1, err1, then out2, err2, and don't overwrite each other.
    static int number = 0;
    const int n = ++number;
    out_ = logs / ("out" + std::to_string(n));
    err_ = logs / ("err" + std::to_string(n));
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto equals = entry.find('=');
        // TORVEL_ variables from the caller's shell are dropped so they can't change a run; a test
        // that wants one passes it in variables, which are merged afterwards.
        if (equals == std::string::npos || entry.rfind("TORVEL_", 0) == 0) continue;
        merged[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : variables) {
        // An empty value means "unset": {"HOME", ""} removes an inherited HOME rather than passing
        // HOME= to the child.
        if (value.empty()) {
            merged.erase(name);
        } else {
            merged[name] = value;
        }
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : merged) environment.push_back(name + "=" + value);
    // These pointers borrow from arguments and environment, which must stay unchanged until
    // execve. All of it is built before the fork, leaving the child little more than system calls
    // to make.
    std::vector<char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string cwd_text = cwd.string(), out_text = out_.string(), err_text = err_.string();
    // There before the program starts: it can be read at once.
    write_file(out_, std::string_view{});
    write_file(err_, std::string_view{});
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit codes 119 to 121 tell a failed setup from the program's own ending: redirection,
        // chdir, execve. _exit keeps the child from running the test process's exit handlers.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(119);
        if (chdir(cwd_text.c_str()) != 0) _exit(120);
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }
}

// A child that finish() never collected is killed and waited for, so a test that stops early
// leaves neither a running process nor a zombie.
spawned::~spawned() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

spawned::spawned(spawned&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), out_(other.out_), err_(other.err_) {
    // With -1 the moved-from object's destructor does nothing; otherwise it would kill the child
    // now owned by the new object.
    other.pid_ = -1;
}

bool spawned::wait_for_line(const std::string& line, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The added newline lets the first line match like the others. Only whole, finished lines
        // count: "ready" is not found in "not ready\n", nor in "ready" before its newline is
        // written.
        const std::string text = "\n" + out();
        if (text.find("\n" + line + "\n") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Polls without blocking so the limit can be enforced; a child that overruns is killed and
// reported as ended by a signal, along with a test failure. Call it once: a reaped child can't be
// waited for again.
ending spawned::finish(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the program did not end in time";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
    return WIFSIGNALED(status) ? ended_by(WTERMSIG(status)) : exit_status(WEXITSTATUS(status));
}

std::string spawned::out() const { return to_string(read_file(out_)); }
std::string spawned::err() const { return to_string(read_file(err_)); }

run_place::run_place() {
    for (const auto& folder : {cwd, base, outside, logs}) fs::create_directories(folder);
    // logs gets no canaries and isn't checked for leftovers, since the output files are written
    // there.
    for (const auto& folder : {cwd, base, outside}) plant_posix_canaries(folder);
}

run_place::~run_place() {
    std::error_code ec;
    // Each entry gets its owner permissions back before the iterator steps into it, so even a
    // folder left with mode 000 can be entered.
    for (const auto& p : fs::recursive_directory_iterator(root.path(), ec))
        fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
}

spawned run_place::start(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& variables) const {
    std::map<std::string, std::string> all{{"TMPDIR", base.string()}};
    // The caller's variables win over the TMPDIR default, and an empty TMPDIR removes it from the
    // child's environment.
    for (const auto& [name, value] : variables) all[name] = value;
    return spawned(arguments, cwd, logs, all);
}

std::vector<std::string> run_place::left_in(const fs::path& folder) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!is_posix_canary_name(name)) left.push_back(name);
    }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(left.begin(), left.end());
    return left;
}

void run_place::expect_clean() const {
    EXPECT_EQ(left_in(base), std::vector<std::string>{}) << "in " << base;
    EXPECT_EQ(left_in(cwd), std::vector<std::string>{}) << "in " << cwd;
    expect_canaries_intact();
}

void run_place::expect_canaries_intact() const {
    for (const auto& folder : {cwd, base, outside}) {
        for (const auto& damage : posix_canary_damage(folder.string()))
            ADD_FAILURE() << folder << ": " << damage;
    }
}

std::string pack(const std::vector<std::string>& arguments) {
    // A failed pack is recorded but doesn't stop the test, and the error text is still returned.
    const auto result = run_packer(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.err;
}

void pack_probe_both_ways(const fs::path& data, const std::string& main_out,
                          const std::string& run_out) {
    pack({"-o", main_out, "--main", TORVEL_TEST_PROBE_LIBRARY, "--add", data.string(), "--quiet"});
    pack({"-o", run_out, "--run", TORVEL_TEST_PROBE_PROGRAM, "--add", data.string(), "--quiet"});
}

// Returns the reason to skip, or an empty string when mounting can be tried. The last check really
// runs unshare, because being root is not always enough.
std::string mount_namespace_missing() {
    if (geteuid() != 0) return "mounting in a mount namespace needs root";
    if (!fs::exists("/usr/bin/unshare")) return "no unshare(1) to make a mount namespace";
    if (std::system("/usr/bin/unshare -m /bin/true >/dev/null 2>&1") != 0)
        return "unshare -m fails here (a chroot?): no private mount namespace";
    return "";
}

bool has_ended(pid_t id) {
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The process name stands in parentheses and may hold some itself, so the last one counts: in
    // "42 (a) b) Z 1" the state is two characters after it. Z is a zombie, which has ended but is
    // not yet reaped.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace torvel::test
