// What the Linux launcher's tests share: a program started as a user starts it (its arguments,
// a current directory, the environment without TORVEL_ variables plus the test's own), its
// standard output and error in files (a process it leaves running can't hold them open), and
// how it ended; the place of a test's runs, with canaries; the packer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/packer/test_support.h"

namespace torvel::test {

// How a run ended: its exit status, or the signal that ended it.
struct ending {
    bool by_signal = false;
    int value = -1;
    bool operator==(const ending&) const = default;
};
inline ending exit_status(int value) { return {false, value}; }
inline ending ended_by(int sig) { return {true, sig}; }
std::string describe(const ending& e);

// A program started in cwd with variables over the test's environment (a variable given an
// empty value is removed); its standard output and error go to two new files in logs. Killed
// and reaped at the end if not finished.
class spawned {
  public:
    spawned(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
            const std::filesystem::path& logs, const std::map<std::string, std::string>& variables);
    ~spawned();
    spawned(const spawned&) = delete;
    spawned& operator=(const spawned&) = delete;
    spawned(spawned&& other) noexcept;

    pid_t pid() const { return pid_; }
    // True once standard output holds line (a whole line), polled for at most limit.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit) const;
    // Waits for the program, at most limit (then it is killed and the test fails).
    ending finish(std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path out_, err_;
};

// A place for one test's runs: cwd (the current directory) and base (TMPDIR), both with
// canaries, and outside (what links planted in the base point to, with canaries too); the logs
// apart. Removed at the end, read-only folders included.
struct run_place {
    temp_dir root;
    std::filesystem::path cwd = root / "cwd";
    std::filesystem::path base = root / "tmp";
    std::filesystem::path outside = root / "outside";
    std::filesystem::path logs = root / "logs";
    run_place();
    ~run_place();
    // A program started here, with TMPDIR at the base.
    spawned start(const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& variables = {}) const;
    // What the runs left in folder besides its canaries, sorted.
    static std::vector<std::string> left_in(const std::filesystem::path& folder);
    // Nothing left in the base or the current directory, and every canary intact.
    void expect_clean() const;
    void expect_canaries_intact() const;
};

// Packs with torvel-pack; the test fails when it does not succeed. Its standard error.
std::string pack(const std::vector<std::string>& arguments);

// The probe (tests/linux/fixtures/probe.c) packed with the folder data added: as a main library
// into main_out and as a program (--run) into run_out.
void pack_probe_both_ways(const std::filesystem::path& data, const std::string& main_out,
                          const std::string& run_out);

// Why a mount namespace of the test's own can't be made here, or empty when it can: root is
// needed, and unshare(1), and a root that is a mount point (in a chroot, unshare -m can't make
// the mounts private, and mounts made with them shared could reach the host).
std::string mount_namespace_missing();

// True when process id has ended (gone, or a zombie waiting for whoever adopted it).
bool has_ended(pid_t id);

}  // namespace torvel::test
