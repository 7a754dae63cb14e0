// What the robustness tests share: runs in the background, the process list, the
// target directories in a temporary folder, and waiting for a condition.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/probe_runs.h"
#include "tests/support/process.h"

// A copy of the probe executable under a name of its own, with a temporary folder
// beside it, so that the processes of one test can be found by their image name.
struct probe_copy {
    std::wstring dir, temp, exe, image;
    explicit probe_copy(const std::wstring& label);
};

// Runs the program on a thread of its own; the future holds the result.
std::future<process_result> run_in_background(const std::wstring& program,
                                              const std::vector<std::wstring>& arguments,
                                              const process_options& options);

struct process_entry {
    std::uint32_t id = 0;
    std::uint32_t parent_id = 0;
    std::wstring image;  // file name of the executable, as the process list gives it
};

// Every process that the system lists (under Wine: those of this prefix's server).
std::vector<process_entry> list_processes();
std::vector<process_entry> processes_named(const std::wstring& image);

// Polls every 20 ms until the condition holds; false when it still fails after timeout_ms.
bool wait_until(const std::function<bool()>& condition, unsigned timeout_ms);

// The entries of a temporary folder whose names begin with "onefile_", full paths.
std::vector<std::wstring> onefile_directories(const std::wstring& temp);

// Copies a file; throws when it can't.
void copy_file(const std::wstring& from, const std::wstring& to);

// Output of a run with carriage returns removed, for comparing lines.
std::string without_cr(const std::string& text);

// The probe main library packed alone (tests/fixtures), and the packed executables
// of this folder.
std::wstring probe_executable();
std::wstring robustness_executable(const std::wstring& name);
