#include "supervise/cleanup.h"

#include <cstdio>
#include <cstdlib>

#include "base/fatal.h"
#include "base/run_state.h"
#include "payload/extraction.h"
#include "supervise/session_end.h"
#include "fs/tree_removal.h"

namespace {

// Guards the child's handle, the count of clean-ups that borrowed it, the child's
// status once the main thread has read it, and the stop's state. The main thread
// never holds it while waiting untimed for the child, so a stop's bounded wait and
// termination are never held back.
SRWLOCK child_handle_lock = SRWLOCK_INIT;
CONDITION_VARIABLE child_handle_returned = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE stop_finished = CONDITION_VARIABLE_INIT;
// The child's process handle, or null. Stored by finish_child_launch and closed only
// by release_child_process, both on the main thread; a clean-up borrows it for its
// bounded wait and termination.
HANDLE child_process_handle = nullptr;
int child_handle_borrowers = 0;
bool child_status_known = false;   // set by release_child_process
std::uint32_t child_status = 0;    // the exit code the main thread read
bool stop_begun = false;           // no child is started from then on
bool stop_status_decided = false;  // by the first stop whose child step returned
std::uint32_t stop_status = interrupted_status;
bool stop_cleanup_done = false;  // a stop has removed the directory and ends the process
// The main thread's own clean-up has run (shutdown_cleanup), and the clean-up is due at
// any end of the process (clean_up_at_any_end); main thread only.
bool main_cleanup_done = false;
bool cleanup_at_any_end = false;

HANDLE borrow_child_process(bool* status_known, std::uint32_t* status) {
    AcquireSRWLockExclusive(&child_handle_lock);
    HANDLE process = child_process_handle;
    if (process != nullptr) ++child_handle_borrowers;
    *status_known = child_status_known;
    *status = child_status;
    ReleaseSRWLockExclusive(&child_handle_lock);
    return process;
}

void return_child_process() {
    AcquireSRWLockExclusive(&child_handle_lock);
    if (--child_handle_borrowers == 0) WakeAllConditionVariable(&child_handle_returned);
    ReleaseSRWLockExclusive(&child_handle_lock);
}

// The deletion itself: one removal attempt, then up to delete_retry_limit more while
// something stays that may go later. A file that a virus scanner, an indexer or a process
// the application started still holds open can't be deleted for a moment; 20 further
// attempts 100 ms apart give such holders about two seconds to let go. What no attempt
// removes (a link left on purpose) costs no retries. Only the folder this run made is
// removed, by its identity: nothing at all when the run made none.
void delete_target_directory() {
    if (!target_directory_made.load()) return;
    for (int attempt = 0;; ++attempt) {
        if (remove_directory_tree(target_directory, target_directory_identity) !=
                removal_result::in_use ||
            attempt == delete_retry_limit) {
            return;
        }
        Sleep(delete_retry_delay_ms);
    }
}

}  // namespace

bool begin_child_launch() {
    AcquireSRWLockExclusive(&child_handle_lock);
    if (!stop_begun) return true;
    ReleaseSRWLockExclusive(&child_handle_lock);
    return false;
}

void finish_child_launch(HANDLE process) {
    child_process_handle = process;
    ReleaseSRWLockExclusive(&child_handle_lock);
}

void release_child_process(std::uint32_t status) {
    AcquireSRWLockExclusive(&child_handle_lock);
    while (child_handle_borrowers > 0) {
        SleepConditionVariableSRW(&child_handle_returned, &child_handle_lock, INFINITE, 0);
    }
    if (child_process_handle != nullptr) {
        CloseHandle(child_process_handle);
        child_status_known = true;
        child_status = status;
    }
    child_process_handle = nullptr;
    ReleaseSRWLockExclusive(&child_handle_lock);
}

std::uint32_t shutdown_cleanup_child_step() {
    bool status_known = false;
    std::uint32_t status = interrupted_status;
    HANDLE process = borrow_child_process(&status_known, &status);
    if (process == nullptr) return status_known ? status : interrupted_status;
    // A time-out or a failed wait both count as "still running". A child that was
    // terminated by another clean-up reads as child_terminate_code, the same status.
    DWORD exit_code = 0;
    if (WaitForSingleObject(process, child_grace_ms) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process, &exit_code)) {
        status = exit_code;
    } else {
        // Its result is not examined: a child that can't be terminated has ended or
        // is beyond reach, and the run ends as interrupted either way.
        TerminateProcess(process, child_terminate_code);
        status = interrupted_status;
    }
    return_child_process();
    return status;
}

void shutdown_cleanup() {
    main_cleanup_done = true;
    shutdown_cleanup_child_step();
    if (!unpacking_started.load()) return;
    delete_target_directory();
}

void stop_run() {
    stop_requested.store(true);  // the record writer stops between chunks
    AcquireSRWLockExclusive(&child_handle_lock);
    stop_begun = true;
    ReleaseSRWLockExclusive(&child_handle_lock);

    std::uint32_t status = shutdown_cleanup_child_step();
    AcquireSRWLockExclusive(&child_handle_lock);
    if (!stop_status_decided) {
        stop_status_decided = true;
        stop_status = status;
    }
    ReleaseSRWLockExclusive(&child_handle_lock);

    if (unpacking_started.load()) delete_target_directory();

    AcquireSRWLockExclusive(&child_handle_lock);
    stop_cleanup_done = true;
    status = stop_status;
    WakeAllConditionVariable(&stop_finished);
    ReleaseSRWLockExclusive(&child_handle_lock);
    wait_for_session_watch();  // a stop right after the start: see session_end.h
    // Terminated, not exited: nothing is left to run or flush (a stop writes nothing, and
    // the runtime library's exit handlers belong to the main thread, which may be running
    // them at this moment), and ExitProcess can wait for ever here. It takes the loader's
    // lock first, and under Wine a console event's handlers run with the console's lock
    // held, while a library's start-up code on the main thread may hold the loader's lock
    // and wait for the console's: Wine's ucrtbase registers a console handler as it starts,
    // and the first {HOME} loads it with shell32. A Ctrl+C early in the run could leave
    // the process hanging that way (README, "Interrupts and kills").
    TerminateProcess(GetCurrentProcess(), status);
    ExitProcess(status);  // not reached: terminating the own process does not return
}

namespace {

// At exit on the main thread, and before an abnormal end there: once a stop has begun,
// its status and its clean-up hold, whatever the main thread was about to return or
// report. Without a stop, an end that did not pass the clean-up once it was due
// (clean_up_at_any_end: a fatal report while unpacking, a child that can't be started)
// runs it now, so that such an end leaves no folder behind.
void wait_for_stop_at_exit() {
    // A record still open (a fatal report in the middle of one) would keep its file and
    // so the folder from being removed, by this clean-up or by a stop's.
    close_record_being_written();
    AcquireSRWLockExclusive(&child_handle_lock);
    bool stopping = stop_begun;
    ReleaseSRWLockExclusive(&child_handle_lock);
    if (!stopping) {
        if (cleanup_at_any_end && !main_cleanup_done) {
            std::fflush(nullptr);  // the fatal report's message first
            shutdown_cleanup();
        }
        return;
    }
    std::fflush(nullptr);  // a fatal report's message, written just before
    AcquireSRWLockExclusive(&child_handle_lock);
    while (!stop_cleanup_done) {
        SleepConditionVariableSRW(&stop_finished, &child_handle_lock, INFINITE, 0);
    }
    std::uint32_t status = stop_status;
    ReleaseSRWLockExclusive(&child_handle_lock);
    ExitProcess(status);
}

}  // namespace

void clean_up_at_any_end() { cleanup_at_any_end = true; }

void hold_process_end_for_stops() {
    // Its result is not examined: the runtime library keeps room for 32 handlers, and
    // the launcher registers two (the other one is the session-end window's).
    std::atexit(wait_for_stop_at_exit);
    clean_up_before_abnormal_end(wait_for_stop_at_exit);
}

BOOL WINAPI console_control_handler(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            stop_run();
        default:
            return FALSE;  // not ours: the next handler, finally the system's, decides
    }
}
