#include "supervise/stop.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "fs/tree_removal.h"
#include "paths/environment.h"
#include "payload/close_pool.h"
#include "payload/extraction.h"
#include "supervise/console_tell.h"
#include "supervise/session_end.h"

namespace {

enum class run_stage {
    not_watched,  // start_stop_watch has not run: a handler has nothing to stop
    preparing,
    unpacking,
    starting_child,
    child_running,
    child_ended,
    in_process,
    ended,
    stopping,
};

// Guards everything below it, up to the events. Held only for a few instructions at a time,
// never across a system call that may wait, so that no handler and no stop ever waits long
// for it.
SRWLOCK stop_lock = SRWLOCK_INIT;
run_stage stage = run_stage::not_watched;
// The stage a stop found when it began, and the console event that began it (none_event for
// another stop); the stop's thread reads them afterwards.
run_stage stage_at_stop = run_stage::not_watched;
constexpr DWORD none_event = 0xFFFFFFFF;
DWORD stop_event = none_event;
// The child's process handle while it runs, published by the run thread; a stop that has
// begun owns it from then on (the run thread never closes it once a stop has begun).
HANDLE child_process = nullptr;
bool child_program = false;      // the child is a program, not the launcher's own child
std::uint32_t child_status = 0;  // its exit code, once child_ended
// The folder a stop removes (a copy of the path the run made it at) and its identity; null
// while the run holds none.
wchar_t held_folder_path[path_capacity];
const wchar_t* held_folder = nullptr;
file_identity held_folder_identity{};
bool folder_removed = false;  // by the run's own end

// Set once a stop has begun; read without the lock by the writer between chunks.
std::atomic<bool> stop_begun{false};

// Made by start_stop_watch, never closed (they live as long as the process):
HANDLE stop_wanted = nullptr;    // set by a handler; the stop's thread waits for it
HANDLE stop_over = nullptr;      // set by the stop just before it ends the process
HANDLE run_parked = nullptr;     // set by the run thread as it parks for a stop
HANDLE start_settled = nullptr;  // set by the run thread once a child start has settled
// The events shared with the launcher's own child (enter_application_unless_stopped): the one
// a stop sets, the one the child sets as its application starts, and the two that say a stop
// came from Ctrl+C or Ctrl+Break (supervise/console_tell.h). Null when none was made.
HANDLE child_stop_event = nullptr;
HANDLE child_entered_event = nullptr;
HANDLE child_ctrl_c_event = nullptr;
HANDLE child_ctrl_break_event = nullptr;

// "Local\torvel-<kind>-<parent's process id>": the names under which the parent makes, and its
// child opens, the events: kind "stop" (a stop has begun), "entered" (run_code is called),
// "ctrl-c" and "ctrl-break" (the stop came from that event).
void child_event_name(const wchar_t* kind, unsigned long parent_id, wchar_t* name,
                      std::size_t capacity) {
    std::swprintf(name, capacity, L"Local\\torvel-%ls-%lu", kind, parent_id);
}

// A named event of this run's, new: a name another program took first is not this run's, and
// the child then learns nothing from it (null).
HANDLE new_child_event(const wchar_t* kind) {
    wchar_t name[64];
    child_event_name(kind, GetCurrentProcessId(), name, 64);
    HANDLE event = CreateEventW(nullptr /* not inheritable */, TRUE /* manual reset */,
                                FALSE /* not set */, name);
    if (event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(event);
        return nullptr;
    }
    return event;
}

// Whether the launcher's own child called run_code. Unknown (no event) counts as called.
bool application_entered() {
    return child_entered_event == nullptr ||
           WaitForSingleObject(child_entered_event, 0) == WAIT_OBJECT_0;
}

// The deletion itself: one removal attempt, then up to delete_retry_limit more while
// something stays that may go later. A file that a virus scanner, an indexer or a process
// the application started still holds open can't be deleted for a moment; 20 further
// attempts 100 ms apart give such holders about two seconds to let go. What no attempt
// removes (a link left on purpose) costs no retries. Only the folder this run made is
// removed, by its identity.
void remove_run_folder(const wchar_t* folder, const file_identity& identity) {
    for (int attempt = 0;; ++attempt) {
        if (remove_directory_tree(folder, identity) != removal_result::in_use ||
            attempt == delete_retry_limit) {
            return;
        }
        Sleep(delete_retry_delay_ms);
    }
}

// The child's grace, then its termination: its own exit code when it ended by itself within
// the grace, interrupted_status otherwise. A time-out or a failed wait both count as "still
// running".
std::uint32_t stop_child(HANDLE process, bool program) {
    DWORD exit_code = 0;
    if (WaitForSingleObject(process, child_grace_ms) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process, &exit_code)) {
        // Wine's default console handler ends a process with 0: a program of the developer's,
        // or the launcher's own child before its first handler exists (it then never called
        // run_code). Either, ending with 0 after the stop began, is taken as interrupted, as
        // Windows' own default would have ended it.
        if (exit_code == 0 && (program || !application_entered())) return interrupted_status;
        return exit_code;
    }
    // Its result is not examined: a child that can't be terminated has ended or is beyond
    // reach, and the run ends as interrupted either way.
    TerminateProcess(process, child_terminate_code);
    return interrupted_status;
}

// The stop, on its own thread. Reads what the run had reached, waits (bounded) for the run
// thread to let go of what it holds, settles the child, removes the folder and ends the process.
[[noreturn]] void run_stop() {
    AcquireSRWLockExclusive(&stop_lock);
    run_stage found = stage_at_stop;
    DWORD event = stop_event;
    HANDLE process = found == run_stage::child_running ? child_process : nullptr;
    bool program = child_program;
    std::uint32_t status = found == run_stage::child_ended ? child_status : interrupted_status;
    ReleaseSRWLockExclusive(&stop_lock);

    // The child first: told by the console as this process was, or never started, or (an
    // application the console never reached) told by its own process.
    if (child_stop_event != nullptr) SetEvent(child_stop_event);
    if (event == CTRL_C_EVENT && child_ctrl_c_event != nullptr) SetEvent(child_ctrl_c_event);
    if (event == CTRL_BREAK_EVENT && child_ctrl_break_event != nullptr)
        SetEvent(child_ctrl_break_event);
    // Time-outs are not examined here: each wait only gives the run thread the chance to let
    // go of what it holds; a stop goes on without it, and what stays is left to a later start.
    if (found == run_stage::starting_child) WaitForSingleObject(start_settled, child_grace_ms);
    if (process != nullptr) status = stop_child(process, program);
    // The files queued for closing first: a writer that waits for room in the queue is woken
    // by it, and parks.
    close_pending_files(stop_park_ms);
    if (found == run_stage::unpacking) WaitForSingleObject(run_parked, stop_park_ms);

    // A copy, taken under the lock: the run thread may still hold a folder once this stop's
    // wait for it to park is over.
    static wchar_t folder[path_capacity];
    AcquireSRWLockExclusive(&stop_lock);
    bool held = held_folder != nullptr && !folder_removed;
    if (held) copy_bounded(folder, held_folder, path_capacity);
    file_identity identity = held_folder_identity;
    ReleaseSRWLockExclusive(&stop_lock);
    if (held) remove_run_folder(folder, identity);

    wait_for_session_watch();  // a stop right after the start: see session_end.h
    SetEvent(stop_over);
    // Terminated, not exited: nothing is left to run or flush (a stop writes nothing, and the
    // runtime library's exit handlers belong to the run thread, which may be running them at
    // this moment), and ExitProcess takes the loader's lock, which another thread may hold
    // while it waits for something this process will never do again.
    TerminateProcess(GetCurrentProcess(), status);
    ExitProcess(status);  // not reached: terminating the own process does not return
}

DWORD WINAPI stop_thread(void*) {
    // The thread's whole life is this wait: it has nothing else to do until a stop comes.
    WaitForSingleObject(stop_wanted, INFINITE);
    run_stop();
}

// Every end of the process on the run thread (the run's return is not one: end_of_run came
// first), through the runtime library's exit handlers, which every fatal report passes, and
// before an abnormal end: once a stop has begun, its status and clean-up hold, whatever the run
// thread was about to return or report; otherwise the run's clean-up runs here, so that a
// fatal report while unpacking or while starting the child leaves no folder behind.
void end_at_exit() {
    // A record still open (a fatal report in the middle of one) would keep its file and so the
    // folder from being removed.
    close_record_being_written();
    std::fflush(nullptr);  // a fatal report's message, written just before
    AcquireSRWLockExclusive(&stop_lock);
    if (stage == run_stage::stopping) {
        ReleaseSRWLockExclusive(&stop_lock);
        park_for_stop(nullptr);
    }
    HANDLE process = stage == run_stage::child_running ? child_process : nullptr;
    bool program = child_program;
    if (stage != run_stage::not_watched) stage = run_stage::ended;
    const wchar_t* folder = folder_removed ? nullptr : held_folder;
    folder_removed = true;
    ReleaseSRWLockExclusive(&stop_lock);
    if (process != nullptr) stop_child(process, program);
    close_pending_files(stop_park_ms);
    if (folder != nullptr) remove_run_folder(folder, held_folder_identity);
}

BOOL WINAPI end_as_interrupted(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The status Windows' own default handler ends the process with (under Wine the
            // default ends it with 0, and an interrupted application would look like a success).
            // Terminated, not exited, as the stop ends it: under Wine the console's control
            // routine holds its handler lock while the handlers run, and ExitProcess waits for
            // the loader's lock, which a thread that loads a library with a C runtime holds while
            // the runtime's start-up waits for the handler lock (measured: a program ending so
            // while a thread loads ucrtbase.dll hung at every Ctrl+C, 20 of 20); ExitProcess also
            // ends the other threads first and then runs the libraries' detach code, which can
            // wait for ever for a lock an ended thread held (most likely what a cached warm start
            // met: it hung, its first thread gone, in about 1 run of 100 at a Ctrl+C in its first
            // 30 ms, and has not since it terminates; its stacks were never caught). The price: an
            // application without a handler of its own loses what its runtime had not written
            // out yet, as a program ended by SIGINT does.
            TerminateProcess(GetCurrentProcess(), interrupted_status);
            // Terminating the own process does not return; were it refused, the process still
            // ends with the interrupted status, as Windows' default handler ends it.
            ExitProcess(interrupted_status);
        default:
            return FALSE;
    }
}

HANDLE new_event() {
    return CreateEventW(nullptr /* not inheritable */, TRUE /* manual reset */, FALSE /* not set */,
                        nullptr /* no name */);
}

// The run thread's step: moves the stage to next, or parks when a stop has begun.
void enter_stage(run_stage next) {
    AcquireSRWLockExclusive(&stop_lock);
    if (stage == run_stage::stopping) {
        ReleaseSRWLockExclusive(&stop_lock);
        park_for_stop(nullptr);
    }
    if (stage != run_stage::not_watched) stage = next;
    ReleaseSRWLockExclusive(&stop_lock);
}

int (*run_thread_body)() = nullptr;

DWORD WINAPI run_thread(void*) { return static_cast<DWORD>(run_thread_body()); }

}  // namespace

void register_last_console_handler() {
    // Its result is not examined: without it the system's default handler stays last, and
    // only the status of an interrupted application differs under Wine.
    SetConsoleCtrlHandler(end_as_interrupted, TRUE /* add */);
}

void start_stop_watch() {
    if (stop_wanted != nullptr) return;  // a cached first start that fell back to the default mode
    stop_wanted = new_event();
    stop_over = new_event();
    run_parked = new_event();
    start_settled = new_event();
    if (stop_wanted == nullptr || stop_over == nullptr || run_parked == nullptr ||
        start_settled == nullptr) {
        fatal_handler_failed();
    }
    child_stop_event = new_child_event(L"stop");
    child_entered_event = new_child_event(L"entered");
    child_ctrl_c_event = new_child_event(L"ctrl-c");
    child_ctrl_break_event = new_child_event(L"ctrl-break");
    HANDLE thread = CreateThread(nullptr /* not inheritable */, 0 /* the default stack */,
                                 stop_thread, nullptr, 0, nullptr /* id */);
    if (thread == nullptr) fatal_handler_failed();
    CloseHandle(thread);  // it runs until the process ends
    AcquireSRWLockExclusive(&stop_lock);
    stage = run_stage::preparing;
    ReleaseSRWLockExclusive(&stop_lock);
    // Its result is not examined: the runtime library keeps room for 32 exit handlers, and
    // the launcher registers at most three (this, the session-end watch's, the progress
    // window's).
    std::atexit(end_at_exit);
    set_stop_check(stop_has_begun, park_for_stop);
    if (!SetConsoleCtrlHandler(stop_console_handler, TRUE /* add */)) fatal_handler_failed();
    if (session_end_window_wanted()) watch_for_session_end(request_stop_and_wait);
}

int run_on_run_thread(int (*run)()) {
    run_thread_body = run;
    HANDLE thread = CreateThread(nullptr /* not inheritable */, 0 /* the default stack */,
                                 run_thread, nullptr, 0, nullptr /* id */);
    if (thread == nullptr) return run();  // no thread to spare: the run goes on here
    // The run lasts as long as the application: no bound. A stop ends the process meanwhile.
    WaitForSingleObject(thread, INFINITE);
    DWORD status = 1;
    // Its result is not examined: a thread that ended has a code; 1 is the unreadable status.
    GetExitCodeThread(thread, &status);
    CloseHandle(thread);
    return static_cast<int>(status);
}

void enter_unpacking() {
    clean_up_before_abnormal_end(end_at_exit);  // this thread's abnormal end cleans up first
    enter_stage(run_stage::unpacking);
}

void hold_run_folder(const wchar_t* path, const file_identity& identity) {
    AcquireSRWLockExclusive(&stop_lock);
    copy_bounded(held_folder_path, path, path_capacity);
    held_folder = held_folder_path;
    held_folder_identity = identity;
    folder_removed = false;
    bool stopping = stage == run_stage::stopping;
    ReleaseSRWLockExclusive(&stop_lock);
    if (stopping) park_for_stop(nullptr);  // the stop reads the folder once this has parked
}

void release_run_folder_to_application() {
    AcquireSRWLockExclusive(&stop_lock);
    bool stopping = stage == run_stage::stopping;
    if (!stopping) {
        held_folder = nullptr;
        if (stage != run_stage::not_watched) stage = run_stage::in_process;
    }
    ReleaseSRWLockExclusive(&stop_lock);
    if (stopping) park_for_stop(nullptr);
}

bool stop_has_begun() { return stop_begun.load(); }

void park_for_stop(HANDLE held) {
    // The file it was writing, closed so that the removal finds nothing open. Its result adds
    // nothing: the folder is removed either way.
    if (held != nullptr && held != INVALID_HANDLE_VALUE) CloseHandle(held);
    SetEvent(run_parked);
    // The stop ends the process; a stop that has not done so within its bound is stuck, and
    // the process ends here instead, with the interrupted status.
    WaitForSingleObject(stop_over, stop_bound_ms);
    Sleep(1000);  // the stop's termination, under way
    TerminateProcess(GetCurrentProcess(), interrupted_status);
    ExitProcess(interrupted_status);  // not reached
}

void enter_child_start() { enter_stage(run_stage::starting_child); }

bool publish_child(HANDLE process, HANDLE thread) {
    AcquireSRWLockExclusive(&stop_lock);
    bool stopping = stage == run_stage::stopping;
    if (!stopping && process != nullptr) {
        child_process = process;
        if (stage != run_stage::not_watched) stage = run_stage::child_running;
    }
    ReleaseSRWLockExclusive(&stop_lock);
    if (!stopping) return true;
    if (process != nullptr) {
        // Created suspended: none of its code has run. Results not examined: a child that
        // can't be terminated ends with the job of this process, which the stop ends.
        TerminateProcess(process, child_terminate_code);
        WaitForSingleObject(process, child_grace_ms);
        CloseHandle(thread);
        CloseHandle(process);
    }
    SetEvent(start_settled);
    park_for_stop(nullptr);
}

void child_is_program() {
    AcquireSRWLockExclusive(&stop_lock);
    child_program = true;
    ReleaseSRWLockExclusive(&stop_lock);
}

void child_ended(HANDLE process, std::uint32_t status) {
    AcquireSRWLockExclusive(&stop_lock);
    bool stopping = stage == run_stage::stopping;
    if (!stopping) {
        child_status = status;
        child_process = nullptr;
        if (stage != run_stage::not_watched) stage = run_stage::child_ended;
    }
    ReleaseSRWLockExclusive(&stop_lock);
    if (stopping) park_for_stop(nullptr);  // the handle is the stop's now
    CloseHandle(process);
}

void end_of_run() {
    AcquireSRWLockExclusive(&stop_lock);
    const wchar_t* folder = folder_removed ? nullptr : held_folder;
    file_identity identity = held_folder_identity;
    ReleaseSRWLockExclusive(&stop_lock);
    // A stop that begins meanwhile removes the same folder: the removals are serialised and
    // each finds what the other left.
    if (folder != nullptr) remove_run_folder(folder, identity);
    AcquireSRWLockExclusive(&stop_lock);
    bool stopping = stage == run_stage::stopping;
    if (!stopping) {
        folder_removed = true;
        if (stage != run_stage::not_watched) stage = run_stage::ended;
    }
    ReleaseSRWLockExclusive(&stop_lock);
    if (stopping) park_for_stop(nullptr);
}

namespace {

// What a handler makes of an event: nothing to stop before the watch and while the application
// runs in this process (the next handler decides); a run that has ended keeps its status (the
// event is taken, and the process ends as it was ending).
enum class stop_answer { pass_on, taken, stopping };

stop_answer ask_for_stop(DWORD event) {
    AcquireSRWLockExclusive(&stop_lock);
    stop_answer answer = stage == run_stage::not_watched || stage == run_stage::in_process
                             ? stop_answer::pass_on
                         : stage == run_stage::ended ? stop_answer::taken
                                                     : stop_answer::stopping;
    bool wanted = answer == stop_answer::stopping;
    if (wanted && stage != run_stage::stopping) {
        stage_at_stop = stage;
        stop_event = event;
        stage = run_stage::stopping;
        stop_begun.store(true);
    }
    ReleaseSRWLockExclusive(&stop_lock);
    // Its result is not examined: an event made at the start is set or the call has no
    // failure left to report.
    if (wanted) SetEvent(stop_wanted);
    return answer;
}

// For a thread whose return would end the process with another status (a close event's
// handler, the session-end window's): waits for the stop, at most stop_bound_ms. The stop sets
// stop_over just before it terminates the process, so once it is set this thread gives the
// termination its time (as park_for_stop does) instead of racing it with its own return.
void wait_for_stop_to_end() {
    if (WaitForSingleObject(stop_over, stop_bound_ms) == WAIT_OBJECT_0) Sleep(1000);
}

}  // namespace

bool request_stop() { return ask_for_stop(none_event) == stop_answer::stopping; }

void request_stop_and_wait() {
    if (request_stop()) wait_for_stop_to_end();
}

BOOL WINAPI stop_console_handler(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return ask_for_stop(event) == stop_answer::pass_on ? FALSE : TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            // The system ends the process once this returns: it must not return before the
            // stop is over (the system allows a few seconds; a bounded wait either way).
            stop_answer answer = ask_for_stop(event);
            if (answer == stop_answer::pass_on) return FALSE;
            if (answer == stop_answer::stopping) wait_for_stop_to_end();
            return TRUE;
        }
        default:
            return FALSE;  // not ours: the next handler, finally the system's, decides
    }
}

bool enter_application_unless_stopped() {
    wchar_t* parent = env_get("TORVEL_ONEFILE_PARENT");
    if (parent == nullptr) return true;
    unsigned long parent_id = std::wcstoul(parent, nullptr, 10);
    std::free(parent);
    wchar_t name[64];
    // Opened before the stop is looked at: a stop that begins after the look is watched for.
    child_event_name(L"ctrl-c", parent_id, name, 64);
    HANDLE ctrl_c = OpenEventW(SYNCHRONIZE, FALSE /* not inheritable */, name);
    child_event_name(L"ctrl-break", parent_id, name, 64);
    HANDLE ctrl_break = OpenEventW(SYNCHRONIZE, FALSE /* not inheritable */, name);
    child_event_name(L"stop", parent_id, name, 64);
    HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE /* not inheritable */, name);
    bool stopped = stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
    if (stop != nullptr) CloseHandle(stop);
    if (stopped) return false;  // the process ends: the other handles with it
    watch_for_untold_stop(ctrl_c, ctrl_break);
    child_event_name(L"entered", parent_id, name, 64);
    HANDLE entered = OpenEventW(EVENT_MODIFY_STATE, FALSE /* not inheritable */, name);
    // Its result is not examined: a parent that can't be told takes an exit code of 0 after its
    // stop as interrupted, which is what a run ended before run_code is.
    if (entered != nullptr) {
        SetEvent(entered);
        CloseHandle(entered);
    }
    return true;
}
