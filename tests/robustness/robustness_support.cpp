/*
 * Gives each test its own directory and executable copy, starts runs on other threads, and
 * observes them from outside through the process list and the temporary folder. A test typically
 * starts a run, polls with wait_until for a file or process state, then collects the result from
 * the future. Failed copies and snapshots throw, so a test can't mistake them for an empty result.
 */
#include "tests/robustness/robustness_support.h"

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/files.h"

// The order matters: CreateDirectoryW makes one level only, so dir must exist before temp. The
// process id in the image name keeps test programs running at the same time apart.
probe_copy::probe_copy(const std::wstring& label) {
    dir = make_fresh_directory(label);
    temp = dir + L"\\temp";
    CreateDirectoryW(temp.c_str(), nullptr);
    image = label + L"_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    exe = dir + L"\\" + image;
    copy_file(probe_executable(), exe);
}

std::future<process_result> run_in_background(const std::wstring& program,
                                              const std::vector<std::wstring>& arguments,
                                              const process_options& options) {
    // Captures copies, since the caller's arguments may be gone before the thread reads them. The
    // future's destructor waits for the run to end.
    return std::async(std::launch::async, [program, arguments, options] {
        return run_process(program, arguments, options);
    });
}

std::vector<process_entry> list_processes() {
    std::vector<process_entry> entries;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0 /* all processes */);
    if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("no process snapshot");
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    }
    CloseHandle(snapshot);
    return entries;
}

std::vector<process_entry> processes_named(const std::wstring& image) {
    std::vector<process_entry> found;
    for (const process_entry& entry : list_processes()) {
        if (_wcsicmp(entry.image.c_str(), image.c_str()) == 0) found.push_back(entry);
    }
    return found;
}

bool wait_until(const std::function<bool()>& condition, unsigned timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the deadline, so the condition is checked at least once, even with a
        // timeout of 0.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::wstring> onefile_directories(const std::wstring& temp) {
    std::vector<std::wstring> found;
    for (const auto& [name, is_directory] : list_directory(temp)) {
        // rfind from position 0 matches only at the start of the name. Case counts, and plain
        // files are listed too.
        if (name.rfind(L"onefile_", 0) == 0) found.push_back(temp + L"\\" + name);
    }
    return found;
}

void copy_file(const std::wstring& from, const std::wstring& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE /* overwrite */)) {
        throw std::runtime_error("cannot copy " + narrow(from) + " to " + narrow(to));
    }
}

std::string without_cr(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

std::wstring probe_executable() { return build_artifact(L"fixtures/probe.exe"); }

std::wstring robustness_executable(const std::wstring& name) {
    return build_artifact(L"tests/robustness/" + name + L".exe");
}
