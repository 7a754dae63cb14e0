#include <windows.h>

#include "base/bounded.h"

#include "payload/decode_thread.h"

namespace {

// The decoding thread's handle; written by the writing thread only (start, join).
HANDLE decode_thread = nullptr;
void (*decode_body)() = nullptr;
SRWLOCK decode_ring_lock = SRWLOCK_INIT;
CONDITION_VARIABLE ring_data = CONDITION_VARIABLE_INIT;  // a window decoded, or the stream's end
CONDITION_VARIABLE ring_room = CONDITION_VARIABLE_INIT;  // a window freed, or the reader closing

DWORD WINAPI run_decode_body(void*) {
    decode_body();
    return 0;
}

CONDITION_VARIABLE* condition(ring_event event) {
    return event == ring_event::data ? &ring_data : &ring_room;
}

}  // namespace

bool start_decode_thread(void (*body)()) {
    decode_body = body;
    decode_thread =
        CreateThread(nullptr /* not inheritable */, thread_stack_reserve, run_decode_body, nullptr,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr /* id */);
    return decode_thread != nullptr;
}

bool join_decode_thread(unsigned bound_ms) {
    if (decode_thread == nullptr) return true;
    if (WaitForSingleObject(decode_thread, bound_ms) != WAIT_OBJECT_0) return false;
    CloseHandle(decode_thread);
    decode_thread = nullptr;
    return true;
}

void lock_decode_ring() { AcquireSRWLockExclusive(&decode_ring_lock); }
void unlock_decode_ring() { ReleaseSRWLockExclusive(&decode_ring_lock); }

void wait_decode_ring(ring_event event, unsigned bound_ms) {
    // Its result is not examined: a time-out returns as a wake does, and the caller checks.
    SleepConditionVariableSRW(condition(event), &decode_ring_lock, bound_ms, 0);
}

void wake_decode_ring(ring_event event) { WakeAllConditionVariable(condition(event)); }
