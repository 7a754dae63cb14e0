// The role test and the target directory, end to end: the packed probe launcher is
// started with every kind of TORVEL_ONEFILE_PARENT value, and its report tells which
// process ran the main library, from which directory, with which variables.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/children.h"
#include "tests/support/files.h"
#include "tests/support/probe_runs.h"
#include "tests/support/process.h"

namespace {

using environment_changes = std::map<std::wstring, std::optional<std::wstring>>;

std::wstring probe_exe() { return build_artifact(L"fixtures/probe.exe"); }

// A run with its own temporary folder and no inherited role or target variables,
// changed by extra.
process_result run_probe(const std::wstring& program, const std::wstring& temp,
                         const std::wstring& actions, const environment_changes& extra = {}) {
    process_options options = isolated_run(temp, actions);
    for (const auto& [name, value] : extra) options.environment[name] = value;
    options.timeout_ms = 60000;
    return run_process(program, {program}, options);
}

// The target directory's name: "onefile_", the parent's id, six digits, 11 base64url.
struct target_name {
    std::string pid, time_us, random;
};

std::optional<target_name> parse_target(const std::string& temp, const std::string& lib) {
    static const std::regex form(
        R"(\\onefile_([0-9]+)_([0-9]{6})_([A-Za-z0-9_-]{11})\\probe\.dll)");
    std::smatch m;
    if (lib.rfind(temp, 0) != 0) return std::nullopt;
    std::string rest = lib.substr(temp.size());
    if (!std::regex_match(rest, m, form)) return std::nullopt;
    return target_name{m[1], m[2], m[3]};
}

// Asserts that the started process took the parent role: it published its own id,
// unpacked into a fresh directory of the right form under temp, started one child
// that ran the main library from there, and removed the directory afterwards.
void expect_parent_role(const process_result& run, const std::wstring& temp,
                        const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.err, "");
    std::vector<probe_report> reports = parse_probe_reports(run.out);
    ASSERT_EQ(reports.size(), 1u) << run.out;
    const probe_report& report = reports[0];
    std::string own_id = std::to_string(run.process_id);
    EXPECT_NE(report.pid, own_id) << "the main library ran in the started process itself";
    EXPECT_EQ(report.variable("TORVEL_ONEFILE_PARENT"), own_id);
    std::optional<target_name> target = parse_target(narrow(temp), report.lib);
    ASSERT_TRUE(target.has_value()) << report.lib;
    EXPECT_EQ(target->pid, own_id);
    EXPECT_EQ(target->time_us, report.variable("TORVEL_ONEFILE_TIME_US"));
    EXPECT_EQ(target->random, report.variable("TORVEL_ONEFILE_RANDOM"));
    EXPECT_TRUE(list_directory(temp).empty()) << "the target directory was left behind";
}

// A launcher that keeps running: its child sleeps in the main library until stop()
// ends that child, after which the launcher cleans up and exits.
class running_launcher {
  public:
    running_launcher(const std::wstring& program, const std::wstring& label)
        : temp_(make_fresh_directory(label)) {
        thread_ =
            std::thread([this, program] { result_ = run_probe(program, temp_, L"sleep=60000"); });
        for (int i = 0; i < 1000 && !ready(); ++i) Sleep(20);
    }
    ~running_launcher() { stop(); }

    // Ends the sleeping child (by its id, found as the child of the launcher) and
    // waits for the launcher.
    void stop() {
        if (!thread_.joinable()) return;
        if (pid_ != 0) {
            for (HANDLE child : open_children_of(pid_, PROCESS_TERMINATE)) {
                TerminateProcess(child, 0);
                CloseHandle(child);
            }
        }
        thread_.join();
        remove_tree(temp_);
    }

    bool started() const { return pid_ != 0; }
    DWORD pid() const { return pid_; }
    const std::wstring& temp() const { return temp_; }
    const std::wstring& directory() const { return directory_; }
    const std::wstring& time_us() const { return time_us_; }
    const std::wstring& random() const { return random_; }

  private:
    static bool has_child(DWORD pid) {
        std::vector<HANDLE> children = open_children_of(pid, SYNCHRONIZE);
        for (HANDLE child : children) CloseHandle(child);
        return !children.empty();
    }

    // Ready once the target directory holds the main library and the child runs.
    bool ready() {
        for (const auto& [name, is_directory] : list_directory(temp_)) {
            static const std::wregex form(L"onefile_([0-9]+)_([0-9]{6})_([A-Za-z0-9_-]{11})");
            std::wsmatch m;
            if (!is_directory || !std::regex_match(name, m, form)) continue;
            DWORD pid = static_cast<DWORD>(std::stoul(m[1].str()));
            if (!file_exists(temp_ + L"\\" + name + L"\\probe.dll") || !has_child(pid)) {
                return false;
            }
            pid_ = pid;
            directory_ = temp_ + L"\\" + name;
            time_us_ = m[2];
            random_ = m[3];
            return true;
        }
        return false;
    }

    std::wstring temp_;
    std::thread thread_;
    process_result result_;
    DWORD pid_ = 0;
    std::wstring directory_, time_us_, random_;
};

}  // namespace

// Two runs in a row: two target directories of the form temp folder, "\onefile_",
// parent id, "_", six digits, "_", 11 base64url characters; each removed afterwards.
TEST(RoleTest, TwoRunsGiveTwoTargetDirectories) {
    std::wstring temp = make_fresh_directory(L"role_two_runs");
    process_result first = run_probe(probe_exe(), temp, L"report");
    process_result second = run_probe(probe_exe(), temp, L"report");
    expect_parent_role(first, temp, "first run");
    expect_parent_role(second, temp, "second run");
    std::vector<probe_report> a = parse_probe_reports(first.out),
                              b = parse_probe_reports(second.out);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0].lib, b[0].lib);
    EXPECT_NE(a[0].variable("TORVEL_ONEFILE_RANDOM"), b[0].variable("TORVEL_ONEFILE_RANDOM"));
    remove_tree(temp);
}

// Every TORVEL_ONEFILE_PARENT that doesn't name a live process running this same
// executable file means the parent role. The other variables are those of a live
// genuine parent, so a wrong child-role decision would find a real target directory.
TEST(RoleTest, ParentRoleForEveryValueThatIsNotAGenuineParent) {
    running_launcher genuine(probe_exe(), L"role_genuine");
    ASSERT_TRUE(genuine.started());
    const std::wstring p = std::to_wstring(genuine.pid());

    // An ended launcher of the same executable, and a live copy at another path.
    std::wstring ended_temp = make_fresh_directory(L"role_ended");
    process_result ended = run_probe(probe_exe(), ended_temp, L"report");
    ASSERT_EQ(ended.exit_code, 0u) << ended.err;
    std::wstring copy_directory = make_fresh_directory(L"role_copy");
    std::wstring copy = copy_directory + L"\\probe.exe";
    ASSERT_TRUE(CopyFileW(probe_exe().c_str(), copy.c_str(), FALSE));
    running_launcher other_copy(copy, L"role_copy_run");
    ASSERT_TRUE(other_copy.started());

    struct parent_case {
        const char* what;
        std::optional<std::wstring> value;
    };
    const std::vector<parent_case> cases = {
        {"unset", std::nullopt},
        {"empty", L""},
        {"letters", L"abc"},
        {"digits then letters", p + L"abc"},
        {"digits then a blank", p + L" "},
        {"a leading blank", L" " + p},
        {"a leading zero", L"0" + p},
        {"two leading zeros", L"00" + p},
        {"a plus sign", L"+" + p},
        {"a minus sign that wraps to the id",
         L"-" + std::to_wstring(4294967296ull - genuine.pid())},
        {"above 4294967295, the id modulo 2^32", std::to_wstring(4294967296ull + genuine.pid())},
        {"far above 32 bits", L"99999999999999999999999"},
        {"an ended launcher of this executable", std::to_wstring(ended.process_id)},
        {"a live process running another executable", std::to_wstring(GetCurrentProcessId())},
        {"a live copy of this executable at another path", std::to_wstring(other_copy.pid())},
    };
    for (const auto& c : cases) {
        std::wstring temp = make_fresh_directory(L"role_case");
        process_result run;
        // Process ids are reused: a run that happens to get the id it is given names
        // itself, a genuine launcher of this file. That says nothing; run it again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            run = run_probe(probe_exe(), temp, L"report",
                            {{L"TORVEL_ONEFILE_PARENT", c.value},
                             {L"TORVEL_ONEFILE_TIME_US", genuine.time_us()},
                             {L"TORVEL_ONEFILE_RANDOM", genuine.random()}});
            if (!c.value || *c.value != std::to_wstring(run.process_id)) break;
            remove_tree(temp);
            temp = make_fresh_directory(L"role_case");
        }
        expect_parent_role(run, temp, c.what);
        std::vector<probe_report> reports = parse_probe_reports(run.out);
        if (reports.size() == 1) {
            EXPECT_NE(reports[0].variable("TORVEL_ONEFILE_RANDOM"), narrow(genuine.random()))
                << c.what;
        }
        remove_tree(temp);
    }
    other_copy.stop();
    genuine.stop();
    remove_tree(ended_temp);
    remove_tree(copy_directory);
}

// With the variables of a live genuine parent, a process started from outside takes
// the child role: it runs the main library itself, from the parent's directory, and
// unpacks nothing.
TEST(RoleTest, GenuineParentsVariablesGiveTheChildRole) {
    running_launcher genuine(probe_exe(), L"role_genuine");
    ASSERT_TRUE(genuine.started());
    std::map<std::wstring, std::uint64_t> before = list_tree(genuine.temp());
    process_result run = run_probe(probe_exe(), genuine.temp(), L"report",
                                   {{L"TORVEL_ONEFILE_PARENT", std::to_wstring(genuine.pid())},
                                    {L"TORVEL_ONEFILE_TIME_US", genuine.time_us()},
                                    {L"TORVEL_ONEFILE_RANDOM", genuine.random()}});
    std::map<std::wstring, std::uint64_t> after = list_tree(genuine.temp());
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.err, "");
    std::vector<probe_report> reports = parse_probe_reports(run.out);
    ASSERT_EQ(reports.size(), 1u) << run.out;
    EXPECT_EQ(reports[0].pid, std::to_string(run.process_id)) << "a child role starts no child";
    EXPECT_EQ(reports[0].lib, narrow(genuine.directory() + L"\\probe.dll"));
    EXPECT_EQ(reports[0].variable("TORVEL_ONEFILE_PARENT"), std::to_string(genuine.pid()));
    EXPECT_EQ(reports[0].variable("TORVEL_ONEFILE_DIRECTORY"), "(absent)")
        << "the child writes nothing";
    EXPECT_EQ(after, before);
    genuine.stop();
}

// A process that the running application starts inherits the variables and takes
// the child role: the same target directory, the same variables, nothing unpacked
// again (the parent's files are in use, so unpacking would fail to open them).
TEST(RoleTest, ProcessStartedByTheApplicationIsAChild) {
    std::wstring temp = make_fresh_directory(L"role_spawn");
    process_result run = run_probe(probe_exe(), temp, L"report;spawn=TORVEL_TEST_INNER",
                                   {{L"TORVEL_TEST_INNER", L"report"}});
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.err, "");
    std::vector<probe_report> reports = parse_probe_reports(run.out);
    ASSERT_EQ(reports.size(), 2u) << run.out;
    const probe_report &child = reports[0], &started = reports[1];
    EXPECT_NE(started.pid, child.pid);
    EXPECT_NE(started.pid, std::to_string(run.process_id));
    EXPECT_EQ(started.lib, child.lib);
    ASSERT_TRUE(parse_target(narrow(temp), child.lib).has_value()) << child.lib;
    for (const char* name :
         {"TORVEL_ONEFILE_PARENT", "TORVEL_ONEFILE_TIME_US", "TORVEL_ONEFILE_RANDOM",
          "TORVEL_ONEFILE_DIRECTORY", "TORVEL_ORIGINAL_ARGV0"}) {
        EXPECT_EQ(started.variable(name), child.variable(name)) << name;
    }
    EXPECT_EQ(child.variable("TORVEL_ONEFILE_PARENT"), std::to_string(run.process_id));
    EXPECT_TRUE(list_directory(temp).empty()) << "the target directory was left behind";
    remove_tree(temp);
}

// A temporary folder that the system can't give fails the built-in spec: the spec
// itself on standard error, an abnormal end, and nothing created.
TEST(RoleTest, TemporaryFolderThatCantBeGivenFailsTheSpec) {
    std::wstring temp = make_fresh_directory(L"role_no_temp");
    std::wstring too_long = temp + L"\\" + std::wstring(300, L'd');
    process_result run = run_probe(probe_exe(), too_long, L"report");
    EXPECT_TRUE(run.exit_code == 0xC0000409 || run.exit_code == 3) << std::hex << run.exit_code;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        run.err,
        "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\r\n");
    EXPECT_TRUE(list_directory(temp).empty());
    remove_tree(temp);
}
