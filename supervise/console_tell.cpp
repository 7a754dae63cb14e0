#include "supervise/console_tell.h"

#include <winternl.h>

#include <atomic>

namespace {

// The console's control routine in this process, found as the process starts: kernelbase's
// CtrlRoutine (where Windows' console starts its threads, and what this process runs to tell
// itself) and ntdll's __wine_ctrl_routine (where Wine's starts them; absent on Windows).
LPTHREAD_START_ROUTINE ctrl_routine = nullptr;
void* wine_ctrl_routine = nullptr;

// Threads started at either: the console calling this process's handlers.
std::atomic<unsigned> console_calls{0};

void find_ctrl_routines() {
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    if (kernelbase != nullptr) {
        ctrl_routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
            reinterpret_cast<void*>(GetProcAddress(kernelbase, "CtrlRoutine")));
    }
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
        wine_ctrl_routine = reinterpret_cast<void*>(GetProcAddress(ntdll, "__wine_ctrl_routine"));
    }
}

void NTAPI look_at_starting_thread(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_ATTACH) find_ctrl_routines();
    if (reason != DLL_THREAD_ATTACH || ctrl_routine == nullptr) return;
    void* start = nullptr;
    // A start address that can't be read counts as another thread's: the watch may then tell
    // an application that the console told too, the only cost of a miss.
    if (NtQueryInformationThread(GetCurrentThread(), ThreadQuerySetWin32StartAddress, &start,
                                 sizeof start, nullptr) != 0) {
        return;
    }
    if (start == reinterpret_cast<void*>(ctrl_routine) ||
        (wine_ctrl_routine != nullptr && start == wine_ctrl_routine)) {
        console_calls.fetch_add(1);
    }
}

HANDLE watched[2];
DWORD watched_events[2];
DWORD watched_count = 0;

DWORD WINAPI watch_parent_stop(void*) {
    // Lasts as long as the application: no bound (the process's end ends it). A failed wait
    // leaves the telling to the console alone.
    DWORD which = WaitForMultipleObjects(watched_count, watched, FALSE /* any */, INFINITE);
    if (which >= WAIT_OBJECT_0 + watched_count) return 0;
    Sleep(tell_settle_ms);
    if (console_calls.load() != 0) return 0;  // the console reached this process itself
    // The handlers are called here, on this thread, as on the console's own: one may end the
    // process, and none returns to anything of the application's.
    ctrl_routine(
        reinterpret_cast<void*>(static_cast<ULONG_PTR>(watched_events[which - WAIT_OBJECT_0])));
    return 0;
}

}  // namespace

// Run by the runtime library for every thread that starts in this process (and once as the
// process starts), before the thread's own code.
extern "C" {
__attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK torvel_look_at_thread =
    look_at_starting_thread;
}

void watch_for_untold_stop(HANDLE ctrl_c, HANDLE ctrl_break) {
    if (ctrl_c != nullptr) {
        watched[watched_count] = ctrl_c;
        watched_events[watched_count++] = CTRL_C_EVENT;
    }
    if (ctrl_break != nullptr) {
        watched[watched_count] = ctrl_break;
        watched_events[watched_count++] = CTRL_BREAK_EVENT;
    }
    if (watched_count == 0 || ctrl_routine == nullptr) return;
    // The default stack: the application's handlers may run on it.
    HANDLE thread = CreateThread(nullptr /* not inheritable */, 0 /* the default stack */,
                                 watch_parent_stop, nullptr, 0, nullptr /* id */);
    if (thread != nullptr) CloseHandle(thread);  // it runs until the process ends
}
