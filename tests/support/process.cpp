/*
 * Starts programs for tests with a controlled command line, environment and current directory, and
 * guards the folders around each run with canaries. run_process does everything in one call: it
 * plants, starts, feeds input, collects both outputs, waits and checks. start_process returns
 * while the program still runs, and finish_process must follow to wait, close the handles and
 * check the canaries. Both ways share the helpers for the environment and the canaries, and both
 * start the program through create_process.
 */
#include "tests/support/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/canaries.h"
#include "tests/support/files.h"

// The first call measures and the second fills a buffer of that size. Lengths are passed
// explicitly, so no terminator ends up in the result. Empty text returns early because the
// conversion call rejects a length of 0.
std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Follows the rules by which the Microsoft C runtime splits a command line: backslashes are
// literal unless a quote follows them. An empty argument gets a pair of quotes, since otherwise it
// would vanish from the line.
std::wstring quote_for_command_line(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, the pending backslashes are doubled and one more escapes the quote: a\"b
        // has one pending, so three are written and the result is "a\\\"b". Before other
        // characters they are written as they were.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

namespace {

// This process's environment with changes applied, in the order Windows expects.
std::map<std::wstring, std::wstring> child_environment(
    const std::map<std::wstring, std::optional<std::wstring>>& changes) {
    std::map<std::wstring, std::wstring> variables;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring entry = p;
        std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
        if (eq == std::wstring::npos) continue;
        variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : changes) {
        // Windows ignores case in variable names but the map doesn't, so a change to PATH must
        // first drop an inherited Path, or the child would get both.
        for (auto it = variables.begin(); it != variables.end();) {
            it = _wcsicmp(it->first.c_str(), name.c_str()) == 0 ? variables.erase(it)
                                                                : std::next(it);
        }
        // Without a value the change is a plain removal.
        if (value) variables[name] = *value;
    }
    return variables;
}

// A=1 and B=2 become "A=1", a null, "B=2", a null, and the final null that ends the block.
std::wstring environment_block(const std::map<std::wstring, std::wstring>& variables) {
    std::wstring out;
    for (const auto& [name, value] : variables) {
        out += name + L"=" + value;
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

// Returns when the last write end of the pipe is closed, so the caller must close its own copy
// first.
void drain(HANDLE pipe, std::string* into) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into->append(buffer, n);
}

// The temporary folder that the program will see: the system takes TMP, then TEMP.
std::wstring temporary_folder_of(const std::map<std::wstring, std::wstring>& variables) {
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
        for (const auto& [key, value] : variables) {
            if (_wcsicmp(key.c_str(), name) == 0 && !value.empty()) return value;
        }
    }
    return {};
}

// The folders whose canaries a run must leave intact.
struct guarded_folders {
    std::wstring current_directory;
    bool current_directory_is_fresh = false;
    std::wstring temporary_folder;  // empty when the program's is none that exists
};

guarded_folders plant_around_run(const process_options& options,
                                 const std::map<std::wstring, std::wstring>& variables) {
    guarded_folders guarded;
    guarded.current_directory = options.current_directory;
    if (guarded.current_directory.empty()) {
        // Without a directory from the caller, the run gets one of its own, which check_after_run
        // removes again if it can.
        guarded.current_directory = make_fresh_directory(L"cwd");
        guarded.current_directory_is_fresh = true;
    }
    if (!plant_canaries(guarded.current_directory)) {
        ADD_FAILURE() << "can't plant canaries in the current directory "
                      << narrow(guarded.current_directory);
    }
    std::wstring temp = temporary_folder_of(variables);
    while (temp.size() > 3 && temp.back() == L'\\') temp.pop_back();
    // A temporary folder that doesn't exist or takes no canaries is simply not guarded, because a
    // test may set such a folder on purpose.
    if (!temp.empty() && directory_exists(temp) && plant_canaries(temp))
        guarded.temporary_folder = temp;
    return guarded;
}

void check_after_run(const std::wstring& program, const guarded_folders& guarded,
                     process_result* result) {
    for (const std::wstring& folder : {guarded.current_directory, guarded.temporary_folder}) {
        if (folder.empty()) continue;
        for (std::string& damage : canary_damage(folder)) result->canary_damage.push_back(damage);
    }
    // Damage fails the test here and also stays in the result for callers that look at it.
    for (const std::string& damage : result->canary_damage) {
        ADD_FAILURE() << "a run of " << narrow(program) << " damaged a canary: " << damage;
    }
    // A damaged folder is kept as evidence. The canaries must go first, since RemoveDirectoryW
    // only removes an empty folder.
    if (guarded.current_directory_is_fresh && result->canary_damage.empty()) {
        remove_canaries(guarded.current_directory);
        RemoveDirectoryW(
            guarded.current_directory.c_str());  // fails, and stays, if the run left files
    }
}

}  // namespace

// Blocks until the program has ended and its output pipes are closed. A failed start is reported
// through exit_code and err instead of an exception, and a timeout through timed_out.
process_result run_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                           const process_options& options) {
    std::wstring line;
    if (options.raw_command_line) {
        // Taken as it stands, without quoting; arguments is then ignored.
        line = *options.raw_command_line;
    } else {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (i > 0) line += L' ';
            line += quote_for_command_line(arguments[i]);
        }
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    CreatePipe(&out_read, &out_write, &inheritable, 0);
    CreatePipe(&err_read, &err_write, &inheritable, 0);
    // The child must not inherit this process's ends of the pipes. With a copy of the input's
    // write end, for example, it would keep its own standard input open and never read the end.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_input = nullptr, input_write = nullptr;
    if (options.input) {
        CreatePipe(&null_input, &input_write, &inheritable, 0);
        SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
    } else {
        // Without input the program reads the end of the file at once instead of sharing the
        // test's own standard input.
        null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    std::map<std::wstring, std::wstring> variables = child_environment(options.environment);
    std::wstring environment = environment_block(variables);
    guarded_folders guarded = plant_around_run(options, variables);
    PROCESS_INFORMATION info{};
    process_result result;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | (options.new_console ? CREATE_NEW_CONSOLE : 0) |
                  (options.detached ? DETACHED_PROCESS : 0);
    BOOL started =
        create_process(program.c_str(), line.data(), TRUE /* inherit the pipe ends */, flags,
                       environment.data(), guarded.current_directory.c_str(), &startup, &info);
    const DWORD start_error = GetLastError();  // before the calls below can change it
    // The child has its own copies by now. If these stayed open, the readers would wait forever
    // for the end of the output.
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(null_input);
    // Written on a thread of its own, so that a program that writes before it reads never
    // blocks both sides; closed after the bytes, which the program reads as the end.
    std::thread input_writer([input_write, &options] {
        if (input_write == nullptr) return;
        const std::string& bytes = *options.input;
        std::size_t done = 0;
        DWORD n = 0;
        // WriteFile may take only part of the bytes, so the loop goes on from done. It also stops
        // when a write fails, as happens once no process holds the read end any more.
        while (done < bytes.size() &&
               WriteFile(input_write, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                         &n, nullptr))
            done += n;
        CloseHandle(input_write);
    });
    if (!started) {
        // With the read end closed and no child to hold a copy, a pending write fails, so this
        // join returns.
        input_writer.join();
        CloseHandle(out_read);
        CloseHandle(err_read);
        result.exit_code = 0xFFFFFFFF;
        result.err = "run_process: CreateProcessW failed with " + std::to_string(start_error);
        check_after_run(program, guarded, &result);
        return result;
    }
    result.process_id = info.dwProcessId;
    // Both readers must run before the wait: a program that fills a pipe nobody empties would
    // block and run into the timeout.
    std::thread out_reader(drain, out_read, &result.out);
    std::thread err_reader(drain, err_read, &result.err);
    if (WaitForSingleObject(info.hProcess, options.timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(info.hProcess, 0xDEAD);
        // Termination is asynchronous, so the exit code is read only after the process has really
        // ended.
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    result.exit_code = code;
    // The pipes close when the last holder (the program or a descendant) ends.
    out_reader.join();
    // The results are complete only after these joins, since the reader threads append straight to
    // result.out and result.err.
    err_reader.join();
    input_writer.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    check_after_run(program, guarded, &result);
    return result;
}

// Retries ERROR_INTERNAL_ERROR alone, with at most three attempts in all, and returns other
// failures at once. The last error is still that of the final attempt, so callers can read it
// right after the call. line must be writable, because CreateProcessW may change it in place.
BOOL create_process(const wchar_t* program, wchar_t* line, BOOL inherit_handles, DWORD flags,
                    void* environment, const wchar_t* current_directory, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* info) {
    for (int attempt = 1;; ++attempt) {
        BOOL started = CreateProcessW(program, line, nullptr, nullptr, inherit_handles, flags,
                                      environment, current_directory, startup, info);
        if (started || GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) return started;
    }
}

// Of the options, only the environment, the current directory and no_streams count here. With
// suspended set, the caller has to resume the thread before finish_process, or the wait there runs
// out.
started_process start_process(const std::wstring& program,
                              const std::vector<std::wstring>& arguments,
                              const process_options& options, bool suspended) {
    std::wstring line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) line += L' ';
        line += quote_for_command_line(arguments[i]);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::map<std::wstring, std::wstring> variables = child_environment(options.environment);
    std::wstring environment = environment_block(variables);
    guarded_folders guarded = plant_around_run(options, variables);
    PROCESS_INFORMATION info{};
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | (suspended ? CREATE_SUSPENDED : 0);
    if (options.no_streams) {
        flags |= DETACHED_PROCESS;
        startup.dwFlags |= STARTF_USESTDHANDLES;  // each handle null
    }
    started_process started;
    started.program = program;
    started.current_directory = guarded.current_directory;
    started.current_directory_is_fresh = guarded.current_directory_is_fresh;
    started.temporary_folder = guarded.temporary_folder;
    if (!create_process(program.c_str(), line.data(), FALSE /* inherit nothing */, flags,
                        environment.data(), guarded.current_directory.c_str(), &startup, &info)) {
        // No finish_process is needed after a failed start, so the canaries are checked and a
        // fresh directory is removed here.
        process_result result;
        check_after_run(program, guarded, &result);
        return started;
    }
    started.process = info.hProcess;
    started.thread = info.hThread;
    started.id = info.dwProcessId;
    return started;
}

// Ends the run that start_process began: a program that overruns the time fails the test and is
// terminated, so the canary check runs after its end in either case.
std::uint32_t finish_process(started_process& run, unsigned timeout_ms) {
    if (WaitForSingleObject(run.process, timeout_ms) != WAIT_OBJECT_0) {
        ADD_FAILURE() << narrow(run.program) << " (process " << run.id << ") did not end in time";
        TerminateProcess(run.process, 0xDEAD);
        WaitForSingleObject(run.process, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(run.process, &code);
    CloseHandle(run.process);
    CloseHandle(run.thread);
    // Rebuilt from the fields that start_process saved, so that the check covers the same folders
    // that were planted.
    guarded_folders guarded{run.current_directory, run.current_directory_is_fresh,
                            run.temporary_folder};
    process_result result;
    check_after_run(run.program, guarded, &result);
    // Clears the closed handles, so that run no longer refers to them.
    run = {};
    return code;
}
