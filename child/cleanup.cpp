#include "child/cleanup.h"

#include "base/run_state.h"
#include "child/tree_removal.h"

HANDLE child_process_handle = nullptr;

namespace {

// Guards child_process_handle and the count of clean-ups that borrowed it. The
// main thread never holds it while waiting untimed for the child, so a handler's
// bounded wait and termination are never held back.
SRWLOCK child_handle_lock = SRWLOCK_INIT;
CONDITION_VARIABLE child_handle_returned = CONDITION_VARIABLE_INIT;
int child_handle_borrowers = 0;
bool shutdown_requested = false;  // by a console event; guarded by child_handle_lock

HANDLE borrow_child_process() {
    AcquireSRWLockExclusive(&child_handle_lock);
    HANDLE process = child_process_handle;
    if (process != nullptr) ++child_handle_borrowers;
    ReleaseSRWLockExclusive(&child_handle_lock);
    return process;
}

void return_child_process() {
    AcquireSRWLockExclusive(&child_handle_lock);
    if (--child_handle_borrowers == 0) WakeAllConditionVariable(&child_handle_returned);
    ReleaseSRWLockExclusive(&child_handle_lock);
}

// The deletion itself: one removal attempt, then up to delete_retry_limit more while
// the target directory is still there. A file that a virus scanner, an indexer or a
// process the application started still holds open can't be deleted for a moment;
// 20 further attempts 100 ms apart give such holders about two seconds to let go.
void delete_target_directory() {
    for (int attempt = 0;; ++attempt) {
        remove_directory_tree(target_directory);  // what stays is seen by the check below
        if (attempt == delete_retry_limit) return;
        DWORD attributes = GetFileAttributesW(target_directory);
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return;
        }
        Sleep(delete_retry_delay_ms);
    }
}

}  // namespace

void publish_child_process(HANDLE process) {
    AcquireSRWLockExclusive(&child_handle_lock);
    child_process_handle = process;
    ReleaseSRWLockExclusive(&child_handle_lock);
}

bool begin_child_launch() {
    AcquireSRWLockExclusive(&child_handle_lock);
    if (!shutdown_requested) return true;
    ReleaseSRWLockExclusive(&child_handle_lock);
    return false;
}

void finish_child_launch(HANDLE process) {
    child_process_handle = process;
    ReleaseSRWLockExclusive(&child_handle_lock);
}

void release_child_process() {
    AcquireSRWLockExclusive(&child_handle_lock);
    while (child_handle_borrowers > 0) {
        SleepConditionVariableSRW(&child_handle_returned, &child_handle_lock, INFINITE, 0);
    }
    if (child_process_handle != nullptr) CloseHandle(child_process_handle);
    child_process_handle = nullptr;
    ReleaseSRWLockExclusive(&child_handle_lock);
}

void shutdown_cleanup_child_step() {
    HANDLE process = borrow_child_process();
    if (process == nullptr) return;
    // A time-out or a failed wait both count as "still running".
    if (WaitForSingleObject(process, child_grace_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process, child_terminate_code);
    }
    return_child_process();
}

void shutdown_cleanup() {
    shutdown_cleanup_child_step();
    if (!unpacking_started.load()) return;
    delete_target_directory();
}

BOOL WINAPI console_control_handler(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            AcquireSRWLockExclusive(&child_handle_lock);
            shutdown_requested = true;
            ReleaseSRWLockExclusive(&child_handle_lock);
            shutdown_cleanup();
            break;
        default:
            break;
    }
    return FALSE;  // not consumed: the next handler, finally the system's, ends the process
}
