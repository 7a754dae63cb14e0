#include "base/abnormal_end.h"

#include <windows.h>

namespace {

// The parent's clean-up for an abnormal end, and the thread that may run it. Written once
// by the main thread before any report; read by whichever thread ends abnormally.
void (*abnormal_end_cleanup)() = nullptr;
DWORD abnormal_end_cleanup_thread = 0;

}  // namespace

void clean_up_before_abnormal_end(void (*cleanup)()) {
    abnormal_end_cleanup_thread = GetCurrentThreadId();
    abnormal_end_cleanup = cleanup;
}

void abnormal_end() {
    // Taken before it runs: an abnormal end inside the clean-up ends at once. Another
    // thread (a stop's) never runs it; the stop removes the folder itself.
    if (void (*cleanup)() = abnormal_end_cleanup;
        cleanup != nullptr && GetCurrentThreadId() == abnormal_end_cleanup_thread) {
        abnormal_end_cleanup = nullptr;
        cleanup();
    }
    // Fail-fast skips exception handlers, exit handlers and error dialogs alike; the
    // process ends with STATUS_STACK_BUFFER_OVERRUN (0xC0000409). MinGW's headers
    // don't implement the __fastfail intrinsic (winnt.h has it as a TODO), so its
    // instruction is written out as the system defines it: interrupt 0x29 with the
    // fail-fast code in ecx. It never returns. Not RaiseFailFastException: under Wine 8 it ends
    // the process with STATUS_FAIL_FAST_EXCEPTION (0xC0000602) whatever the exception record
    // says (measured, with STATUS_STACK_BUFFER_OVERRUN in the record), where the interrupt ends
    // it with 0xC0000409 as on Windows.
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
        __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
    }
    // Systems without fail-fast: end at once with status 3, the status the runtime
    // library's abort gives, without its message, its handlers or exit handlers.
    TerminateProcess(GetCurrentProcess(), 3);
    __builtin_unreachable();
}
