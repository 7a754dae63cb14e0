#include "supervise/session_end.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "base/bounded.h"
#include "base/system_library.h"

namespace {

// user32 is looked up at run time on the window's thread: the launcher does not import
// it, so that the child role and the start of the parent never wait for it.
using register_class_fn = ATOM(WINAPI*)(const WNDCLASSEXW*);
using create_window_fn = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND,
                                       HMENU, HINSTANCE, LPVOID);
using get_message_fn = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT);
using dispatch_message_fn = LRESULT(WINAPI*)(const MSG*);
using default_window_proc_fn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

// All written by the window's thread before its window exists, read by it afterwards.
register_class_fn register_class = nullptr;
create_window_fn create_window = nullptr;
get_message_fn get_message = nullptr;
dispatch_message_fn dispatch_message = nullptr;
default_window_proc_fn default_window_proc = nullptr;
// What the end of the session does: written by watch_for_session_end before the window's
// thread starts, read by that thread.
void (*stop_for_session_end)() = nullptr;

// Where the making of the window stands. The window's thread moves it from waiting to
// making when its delay is over; the end of the process moves it from waiting to closed,
// so that a window is never begun while the process ends.
enum class watch_state { waiting, making, closed };
std::atomic<watch_state> session_watch_state{watch_state::waiting};
// Set by the window's thread once its window exists or it has given up. Made on the main
// thread before the window's thread starts and never closed: it lives as long as the
// process, and the end of the process waits on it.
HANDLE session_watch_settled = nullptr;

bool look_up_user32() {
    HMODULE user32 = load_user32();
    if (user32 == nullptr) return false;
    register_class = look_up<register_class_fn>(user32, "RegisterClassExW");
    create_window = look_up<create_window_fn>(user32, "CreateWindowExW");
    get_message = look_up<get_message_fn>(user32, "GetMessageW");
    dispatch_message = look_up<dispatch_message_fn>(user32, "DispatchMessageW");
    default_window_proc = look_up<default_window_proc_fn>(user32, "DefWindowProcW");
    return register_class != nullptr && create_window != nullptr && get_message != nullptr &&
           dispatch_message != nullptr && default_window_proc != nullptr;
}

LRESULT CALLBACK session_end_window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;  // the launcher never holds the session up; it cleans up when it ends
        case WM_ENDSESSION:
            // TRUE: the session ends, and the process with it once this returns; FALSE:
            // the end was cancelled and the run goes on.
            if (w != FALSE) stop_for_session_end();
            return 0;
        default:
            return default_window_proc(window, message, w, l);
    }
}

HWND make_session_end_window() {
    if (!look_up_user32()) return nullptr;
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = session_end_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = session_end_window_class;
    if (register_class(&window_class) == 0) return nullptr;
    // A top-level window, never shown: only top-level windows receive the end-session
    // messages (a message-only window does not).
    return create_window(0 /* no extended style */, session_end_window_class, L"",
                         WS_OVERLAPPED /* not visible */, 0, 0, 0, 0, nullptr /* no owner */,
                         nullptr /* no menu */, window_class.hInstance, nullptr);
}

// Under Wine, the first window of a session starts the desktop process (explorer.exe
// /desktop) with this process's standard handles (as GetStdHandle gives them), and that
// process lives on as long as any program of the session has a window: a caller that
// read the launcher's output to its end then waited for it (seen every time while another
// program of the caller kept a window's session alive). The handles are emptied while the
// window is made and put back after. No other thread reads them meanwhile: the child gets
// the ones that remember_standard_handles kept before this thread started
// (supervise/launch.h), and the runtime library's streams took theirs at start-up.
HWND make_session_end_window_without_standard_handles() {
    return static_cast<HWND>(make_window_without_standard_handles(
        [] { return static_cast<void*>(make_session_end_window()); }));
}

// The two threads that make windows (this one and the progress window's, supervise/progress.h)
// empty and restore the handles one at a time: interleaved, one would restore the other's
// emptied handles for good.
SRWLOCK standard_handles_lock = SRWLOCK_INIT;

}  // namespace

void* make_window_without_standard_handles(void* (*make)()) {
    const DWORD streams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved[3];
    AcquireSRWLockExclusive(&standard_handles_lock);
    // The results of SetStdHandle are not examined: it only stores into this process's
    // parameters, and a handle that stayed would only be handed on as before.
    for (int i = 0; i < 3; ++i) {
        saved[i] = GetStdHandle(streams[i]);
        SetStdHandle(streams[i], nullptr);
    }
    void* window = make();
    for (int i = 0; i < 3; ++i) SetStdHandle(streams[i], saved[i]);
    ReleaseSRWLockExclusive(&standard_handles_lock);
    return window;
}

namespace {

DWORD WINAPI session_end_thread(void*) {
    Sleep(session_watch_delay_ms);
    watch_state expected = watch_state::waiting;
    if (!session_watch_state.compare_exchange_strong(expected, watch_state::making)) return 0;
    HWND window = make_session_end_window_without_standard_handles();
    SetEvent(session_watch_settled);
    if (window == nullptr) return 0;
    MSG message;
    while (get_message(&message, nullptr, 0, 0) > 0) dispatch_message(&message);
    return 0;
}

void wait_for_session_watch_at_exit() { wait_for_session_watch(); }

}  // namespace

bool session_end_window_wanted() { return !running_under_wine(); }

void watch_for_session_end(void (*stop)()) {
    stop_for_session_end = stop;
    session_watch_settled = CreateEventW(nullptr /* not inheritable */, TRUE /* manual reset */,
                                         FALSE /* not set */, nullptr /* no name */);
    if (session_watch_settled == nullptr) return;
    HANDLE thread =
        CreateThread(nullptr /* not inheritable */, thread_stack_reserve, session_end_thread,
                     nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr /* id */);
    if (thread == nullptr) {
        SetEvent(session_watch_settled);
        return;
    }
    // The thread runs until the process ends; its handle is not needed.
    CloseHandle(thread);
    // Its result is not examined: the runtime library keeps room for 32 exit handlers,
    // and the launcher registers three at most (this one, the stop's and the progress
    // window's).
    std::atexit(wait_for_session_watch_at_exit);
}

void wait_for_session_watch() {
    watch_state expected = watch_state::waiting;
    if (session_watch_state.compare_exchange_strong(expected, watch_state::closed)) return;
    if (expected != watch_state::making) return;
    // A time-out is not examined: the process ends either way.
    WaitForSingleObject(session_watch_settled, session_watch_settle_ms);
}
