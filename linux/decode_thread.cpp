#include "linux/oldest_c_library.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "payload/decode_thread.h"

namespace {

// The decoding thread; written by the writing thread only (start, join). decode_ended is
// guarded by decode_ring_lock.
pthread_t decode_thread;
bool decode_started = false;
bool decode_ended = false;
void (*decode_body)() = nullptr;
pthread_mutex_t decode_ring_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ring_data = PTHREAD_COND_INITIALIZER;   // a window decoded, or the stream's end
pthread_cond_t ring_room = PTHREAD_COND_INITIALIZER;   // a window freed, or the reader closing
pthread_cond_t ring_ended = PTHREAD_COND_INITIALIZER;  // the decoding thread's end

void* run_decode_body(void*) {
    decode_body();
    pthread_mutex_lock(&decode_ring_lock);
    decode_ended = true;
    pthread_cond_broadcast(&ring_ended);
    pthread_mutex_unlock(&decode_ring_lock);
    return nullptr;
}

pthread_cond_t* condition(ring_event event) {
    return event == ring_event::data ? &ring_data : &ring_room;
}

// The condition variables wait by CLOCK_REALTIME: a deadline bound_ms from now by that clock.
timespec deadline_after(unsigned bound_ms) {
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);  // its result is not examined: this clock always exists
    at.tv_sec += bound_ms / 1000;
    at.tv_nsec += static_cast<long>(bound_ms % 1000) * 1000000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
    }
    return at;
}

}  // namespace

bool start_decode_thread(void (*body)()) {
    decode_body = body;
    decode_ended = false;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    decode_started = pthread_create(&decode_thread, &attributes, run_decode_body, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return decode_started;
}

bool join_decode_thread(unsigned bound_ms) {
    if (!decode_started) return true;
    const timespec deadline = deadline_after(bound_ms);
    pthread_mutex_lock(&decode_ring_lock);
    int waited = 0;
    while (!decode_ended && waited != ETIMEDOUT) {
        waited = pthread_cond_timedwait(&ring_ended, &decode_ring_lock, &deadline);
    }
    const bool ended = decode_ended;
    pthread_mutex_unlock(&decode_ring_lock);
    if (!ended) return false;
    // It has returned from its body: the join waits only for its last instructions.
    pthread_join(decode_thread, nullptr);
    decode_started = false;
    return true;
}

void lock_decode_ring() { pthread_mutex_lock(&decode_ring_lock); }
void unlock_decode_ring() { pthread_mutex_unlock(&decode_ring_lock); }

void wait_decode_ring(ring_event event, unsigned bound_ms) {
    const timespec deadline = deadline_after(bound_ms);
    // Its result is not examined: a time-out returns as a wake does, and the caller checks.
    pthread_cond_timedwait(condition(event), &decode_ring_lock, &deadline);
}

void wake_decode_ring(ring_event event) { pthread_cond_broadcast(condition(event)); }
