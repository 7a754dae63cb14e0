// Starting a program the way a user's shell would, with its streams captured and
// its full 32-bit exit code, for the end-to-end tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct process_options {
    // Variables to set (value) or remove (nullopt) in the child's environment,
    // on top of this process's environment.
    std::map<std::wstring, std::optional<std::wstring>> environment;
    // The program's current directory; empty: a fresh folder, removed after the run.
    // Either way it holds canaries during the run, and so does the program's temporary
    // folder (see tests/support/canaries.h): one that is missing or changed afterwards
    // fails the calling test.
    std::wstring current_directory;
    unsigned timeout_ms = 120000;  // the process is killed after it
    // A command line to use as it stands instead of one built from the arguments.
    std::optional<std::wstring> raw_command_line;
    bool new_console = false;  // CREATE_NEW_CONSOLE, for console control events
    bool detached = false;     // DETACHED_PROCESS: no console at all, as schedulers start programs
    // Standard input: these bytes through a pipe that is closed after them; unset: NUL.
    std::optional<std::string> input;
    // start_process only: no standard streams at all, as for a GUI program started from the
    // desktop (no console, null handles). Without it, Wine gives a GUI program started by a
    // console program that program's console streams.
    bool no_streams = false;
};

struct process_result {
    std::uint32_t exit_code = 0;
    std::string out;  // standard output, as written
    std::string err;  // standard error, as written
    bool timed_out = false;
    std::uint32_t process_id = 0;
    // The canaries that the run left missing or changed (each also a test failure).
    std::vector<std::string> canary_damage;
};

// Quotes one argument so that CommandLineToArgvW and the runtime library's splitter
// give it back unchanged.
std::wstring quote_for_command_line(const std::wstring& argument);

// CreateProcessW, started again (at most twice more) when it fails with ERROR_INTERNAL_ERROR:
// under Wine that is a new process that died in Wine's own start-up, before any of its code
// ran, and left nothing behind (the launcher's child start does the same; see
// supervise/launch.cpp). Every test program's own start of a process goes through this.
BOOL create_process(const wchar_t* program, wchar_t* line, BOOL inherit_handles, DWORD flags,
                    void* environment, const wchar_t* current_directory, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* info);

// Runs program with arguments (argument 0 is the program path as given) and waits.
process_result run_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                           const process_options& options = {});

// UTF-8 <-> UTF-16.
std::string narrow(const std::wstring& text);
std::wstring widen(const std::string& text);

// A program started without waiting (its streams are none), for tests that end it or
// send it messages while it runs, with the same canaries as run_process around it.
// process and thread are null when it could not start. A suspended program runs once
// its thread is resumed. finish_process waits for its end (terminating it after
// timeout_ms, a test failure), closes its handles, checks the canaries and returns its
// exit code; every started program must be finished.
struct started_process {
    void* process = nullptr;  // HANDLE
    void* thread = nullptr;
    std::uint32_t id = 0;
    std::wstring program, current_directory, temporary_folder;
    bool current_directory_is_fresh = false;
};
started_process start_process(const std::wstring& program,
                              const std::vector<std::wstring>& arguments,
                              const process_options& options, bool suspended = false);
std::uint32_t finish_process(started_process& run, unsigned timeout_ms = 120000);
