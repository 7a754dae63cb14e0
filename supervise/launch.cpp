#include "supervise/launch.h"

#include <windows.h>

#include <cwchar>

#include "supervise/command_line.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "supervise/stop.h"

namespace {

// The name the child is started by: the module file name, or, when that is MAX_PATH units
// or longer, the long-path form ("\\?\") of its short (8.3) form. Measured under Wine 8
// from an executable whose own path is 321 units: the long name fails (ERROR_PATH_NOT_FOUND
// or ERROR_INVALID_NAME), so does its "\\?\" form and the plain short name
// (ERROR_FILE_NOT_FOUND); the "\\?\" form of the short name starts. The child's argument 0
// stays the full name.
wchar_t child_program[path_capacity];

const wchar_t* child_program_name() {
    const wchar_t* image = get_child_image_path();
    if (std::wcslen(image) < MAX_PATH) return image;
    bool unc = image[0] == L'\\' && image[1] == L'\\';
    if (unc && image[2] == L'?') return image;  // already in the long-path form
    const wchar_t* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    std::size_t prefix_units = std::wcslen(prefix);
    // A UNC short name "\\server\..." keeps one backslash behind "\\?\UNC".
    std::size_t skip = unc ? 1 : 0;
    wchar_t* short_name = child_program + prefix_units - skip;
    DWORD room = static_cast<DWORD>(path_capacity - prefix_units + skip);
    DWORD n = GetShortPathNameW(image, short_name, room);
    // No short form (none kept on that volume) or a failed query: the full name is tried,
    // and a failed start is reported.
    if (n == 0 || n >= room) return image;
    std::wmemcpy(child_program, prefix, prefix_units);
    return child_program;
}

// Input, output, error: written by remember_standard_handles, read by launch_child.
HANDLE standard_handles[3] = {nullptr, nullptr, nullptr};

// The job that holds the parent and, from its start, the child. Only the parent holds
// a handle to it (not inheritable), so the system closes it when the parent ends in
// any way, and closing it ends every process still in it: a parent killed from outside
// leaves no child running. Null when the parent could not join a job of its own.
HANDLE child_job = nullptr;

bool set_job_limits(HANDLE job, DWORD flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = flags;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

// The parent joins the job before the child is created, so that the child belongs to
// it from its first instruction; a parent killed between the child's creation and any
// later assignment would otherwise leave it outside, running. A parent inside a job
// that allows no job of its own (a system without nested jobs, or a job that forbids
// it) runs as it would without one, silently.
void join_child_job() {
    HANDLE job = CreateJobObjectW(nullptr /* not inheritable */, nullptr /* no name */);
    if (job == nullptr) return;
    if (!set_job_limits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
        CloseHandle(job);
        return;
    }
    child_job = job;
}

// Once the child is in the job, but before it runs: the processes that anyone in the
// job starts from now on (the application's own) leave it silently, so that they
// outlive the parent as they would outlive any program. The result is not examined:
// the same job took limits a moment ago, and if it refused these, the application's
// processes would end with the parent, which is the lesser fault.
void let_later_processes_leave_job() {
    set_job_limits(child_job,
                   JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK);
}

// Under Wine, CreateProcessW returns only once the new process has finished Wine's own
// start-up, before any code of the program runs; a new process that dies there makes it
// fail with ERROR_INTERNAL_ERROR. Wine's start-up can die at random: it must map the shared
// user data at a fixed address, and when the system's address-space randomisation has put
// something there, it gives up ("failed to map the shared user data: c0000018") and the
// process exits: rarely, at random, whatever the program (README, Known limits). Nothing of
// the child ran and no process is left, so starting again is safe, and a few attempts make
// the fault vanish. On Windows the system maps that page itself
// and a start does not fail this way; any other error is final at once.
constexpr int child_start_attempts = 3;

BOOL create_child_process(const wchar_t* program, DWORD flags, STARTUPINFOW* startup,
                          PROCESS_INFORMATION* child) {
    for (int attempt = 1;; ++attempt) {
        BOOL started = CreateProcessW(program, child_command_line, nullptr /* process attributes */,
                                      nullptr /* thread attributes */, TRUE /* inherit handles */,
                                      flags, nullptr /* this environment */,
                                      nullptr /* this current directory */, startup, child);
        if (started || GetLastError() != ERROR_INTERNAL_ERROR || attempt == child_start_attempts) {
            return started;
        }
    }
}

// A launcher with no console (a console executable started detached, as schedulers, services
// and many GUI programs start programs) starts its child without one too: a console program
// would otherwise get a new console, and a window with it on Windows. GetConsoleProcessList
// fails only when this process has no console.
DWORD console_flags() {
    DWORD process = 0;
    return GetConsoleProcessList(&process, 1) == 0 ? DETACHED_PROCESS : 0;
}

}  // namespace

void remember_standard_handles() {
    standard_handles[0] = GetStdHandle(STD_INPUT_HANDLE);
    standard_handles[1] = GetStdHandle(STD_OUTPUT_HANDLE);
    standard_handles[2] = GetStdHandle(STD_ERROR_HANDLE);
}

std::uint32_t launch_child() {
    publish_application_variables();
    const wchar_t* program = child_program_name();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // Passed on as the system gave them, also when a stream has no handle.
    startup.hStdInput = standard_handles[0];
    startup.hStdOutput = standard_handles[1];
    startup.hStdError = standard_handles[2];

    build_child_command_line();
    join_child_job();

    enter_child_start();
    PROCESS_INFORMATION child{};
    // Always created suspended: the stop learns of it (publish_child) before any of its code
    // runs, and the job's limits are final by then. No lock is held across the start: a start
    // that stalls (Wine's start-up, a scanner on Windows) holds up no stop.
    DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED | console_flags();
    BOOL started = create_child_process(program, flags, &startup, &child);
    std::uint32_t launch_error = last_error();
    if (!started) {
        publish_child(nullptr, nullptr);  // parks when a stop has begun
        fatal_launch_failed(launch_error);
    }
    publish_child(child.hProcess, child.hThread);  // parks when a stop has begun
    if (child_job != nullptr) let_later_processes_leave_job();
    if (ResumeThread(child.hThread) == static_cast<DWORD>(-1)) {
        // A child that never runs would be waited for for ever: the start failed. It is
        // published: the clean-up at the fatal report's exit waits for its end.
        std::uint32_t resume_error = last_error();
        TerminateProcess(child.hProcess, child_terminate_code);
        fatal_launch_failed(resume_error);
    }
    CloseHandle(child.hThread);

    std::uint32_t status = 1;
    if (WaitForSingleObject(child.hProcess, INFINITE) == WAIT_FAILED) {
        // The child may still run: it is terminated and given a bounded wait before anything
        // is deleted, and its status is unreadable. Results not examined: nothing better is
        // left to do.
        TerminateProcess(child.hProcess, child_terminate_code);
        WaitForSingleObject(child.hProcess, child_grace_ms);
    } else {
        DWORD exit_code = 0;
        if (GetExitCodeProcess(child.hProcess, &exit_code)) status = exit_code;
    }
    child_ended(child.hProcess, status);  // closes the handle; parks when a stop has begun
    return status;
}
