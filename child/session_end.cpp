#include "child/session_end.h"

#include <windows.h>

#include "child/cleanup.h"

namespace {

// user32 is looked up at run time on the window's thread: the launcher does not
// import it, so that the child role and the start of the parent never load it.
using register_class_fn = ATOM(WINAPI*)(const WNDCLASSEXW*);
using create_window_fn = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                                       HINSTANCE, LPVOID);
using get_message_fn = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT);
using dispatch_message_fn = LRESULT(WINAPI*)(const MSG*);
using default_window_proc_fn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

default_window_proc_fn default_window_proc = nullptr;  // written before the window exists

template <typename Function>
Function look_up(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

LRESULT CALLBACK session_end_window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;  // the session may end; the clean-up runs when it does
        case WM_ENDSESSION:
            // TRUE: the session ends, and the process with it once this returns.
            if (w != FALSE) stop_run();
            return 0;
        default:
            return default_window_proc(window, message, w, l);
    }
}

DWORD WINAPI session_end_thread(void*) {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return 0;
    auto register_class = look_up<register_class_fn>(user32, "RegisterClassExW");
    auto create_window = look_up<create_window_fn>(user32, "CreateWindowExW");
    auto get_message = look_up<get_message_fn>(user32, "GetMessageW");
    auto dispatch_message = look_up<dispatch_message_fn>(user32, "DispatchMessageW");
    default_window_proc = look_up<default_window_proc_fn>(user32, "DefWindowProcW");
    if (register_class == nullptr || create_window == nullptr || get_message == nullptr ||
        dispatch_message == nullptr || default_window_proc == nullptr) {
        return 0;
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = session_end_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = session_end_window_class;
    if (register_class(&window_class) == 0) return 0;
    // A top-level window, never shown: only top-level windows receive the end-session
    // messages (a message-only window does not).
    HWND window = create_window(0 /* no extended style */, session_end_window_class, L"",
                                WS_OVERLAPPED /* not visible */, 0, 0, 0, 0, nullptr /* no owner */,
                                nullptr /* no menu */, window_class.hInstance, nullptr);
    if (window == nullptr) return 0;
    MSG message;
    while (get_message(&message, nullptr, 0, 0) > 0) dispatch_message(&message);
    return 0;
}

}  // namespace

void watch_for_session_end() {
    HANDLE thread = CreateThread(nullptr /* not inheritable */, 64 * 1024 /* stack reserve */,
                                 session_end_thread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 nullptr /* id */);
    // The thread runs until the process ends; its handle is not needed.
    if (thread != nullptr) CloseHandle(thread);
}
