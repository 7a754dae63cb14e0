#include "payload/close_pool.h"

#include "base/bounded.h"
#include "base/fatal.h"

namespace {

// Closing a written file is where a virus scanner or an indexer does its
// work on Windows (milliseconds a file), and a cached folder's files are also flushed to the
// disk: both happen on a few threads of their own while the main thread decodes and writes
// the next files. The main thread hands each written file's handle over through a bounded
// queue and never touches it again; a worker flushes it (a cached folder's first start) and
// closes it. Every close, and every error of one, is seen before the run goes on
// (finish_closing): before the child starts, or before a cached folder is indexed. The queue,
// its counts and flags are guarded by close_lock; close_threads and close_thread_count are
// written by the main thread only (hand_over_file, finish_closing).
// Workers are started as the queue needs them, another each time a file is handed over while
// files wait and no worker is free, up to close_pool_size. Before the first, the main thread
// closes each file itself and times the close: the pool starts at the first close (or flush)
// that takes longer than close_slow_us, a scanner at work, or once close_inline_limit files
// were closed so. Under Wine a close takes tens of microseconds, and starting a thread costs
// more than closing a small application's files.
// Eight, chosen by measurement (BENCHMARKS.md, "The close pool's size": with closes made 2 ms
// slower, 8 workers ran the large corpus 7% faster than 4, 2 and 1 much slower; a worker is
// started only when closes back up, so the cap costs nothing where they don't). A benchmark
// build of another size defines TORVEL_CLOSE_POOL_SIZE.
#ifndef TORVEL_CLOSE_POOL_SIZE
#define TORVEL_CLOSE_POOL_SIZE 8
#endif
constexpr int close_pool_size = TORVEL_CLOSE_POOL_SIZE;
static_assert(close_pool_size >= 1, "at least one worker");
constexpr int close_inline_limit = 64;
constexpr LONGLONG close_slow_us = 1000;
int close_inline_count = 0;      // main thread only
bool close_pool_wanted = false;  // main thread only
LARGE_INTEGER close_clock_frequency{};
constexpr int close_queue_capacity = 64;
SRWLOCK close_lock = SRWLOCK_INIT;
CONDITION_VARIABLE close_work = CONDITION_VARIABLE_INIT;  // a handle queued, or the end
CONDITION_VARIABLE close_room = CONDITION_VARIABLE_INIT;  // a slot freed
CONDITION_VARIABLE close_idle = CONDITION_VARIABLE_INIT;  // nothing queued or being closed
HANDLE close_queue[close_queue_capacity];
int close_first = 0;
int close_count = 0;          // queued, not yet taken by a worker
int close_busy = 0;           // taken by a worker, not yet closed
int close_waiting = 0;        // workers waiting for work
bool close_flushing = false;  // flush each file before closing it (a cached folder)
bool close_ending = false;    // no more handles are queued; workers end once the queue is empty
DWORD close_error = 0;        // the system's code of the first failed flush or close, or 0
HANDLE close_threads[close_pool_size];
int close_thread_count = 0;
// What the writer's stop check was given as (start_closing); null: no stop watches.
bool (*close_stop_has_begun)() = nullptr;

bool stop_began() { return close_stop_has_begun != nullptr && close_stop_has_begun(); }

// Flushes (when asked) and closes file; the system's code of what failed, or 0. Under Wine a
// close of a valid file handle never fails: the wine server closes the handle first, and the
// result of the process's own close(2) of its descriptor is not reported (measured: a file
// being closed can already be deleted by another thread). A failed close is Windows' (a
// network file system's or a filter driver's error at close).
DWORD flush_and_close(HANDLE file, bool flush) {
    DWORD error = 0;
    if (flush && !FlushFileBuffers(file)) error = last_error();
    if (!CloseHandle(file) && error == 0) error = last_error();
    return error;
}

DWORD WINAPI close_files(void*) {
    AcquireSRWLockExclusive(&close_lock);
    for (;;) {
        while (close_count == 0 && !close_ending) {
            ++close_waiting;
            SleepConditionVariableSRW(&close_work, &close_lock, INFINITE, 0);
            --close_waiting;
        }
        if (close_count == 0) break;
        HANDLE file = close_queue[close_first];
        close_first = (close_first + 1) % close_queue_capacity;
        --close_count;
        ++close_busy;
        bool flush = close_flushing;
        WakeConditionVariable(&close_room);
        ReleaseSRWLockExclusive(&close_lock);
        DWORD error = flush_and_close(file, flush);
        AcquireSRWLockExclusive(&close_lock);
        --close_busy;
        if (close_error == 0) close_error = error;
        if (close_count == 0 && close_busy == 0) WakeAllConditionVariable(&close_idle);
    }
    ReleaseSRWLockExclusive(&close_lock);
    return 0;
}

}  // namespace

void start_closing(bool flush, bool (*stop_has_begun)()) {
    close_stop_has_begun = stop_has_begun;
    close_first = close_count = close_busy = close_waiting = 0;
    close_flushing = flush;
    close_ending = false;
    close_error = 0;
    close_thread_count = 0;
    close_inline_count = 0;
    close_pool_wanted = false;
    QueryPerformanceFrequency(&close_clock_frequency);  // never fails since Windows XP
}

// Queued for a worker, or closed on the spot when no worker could be started or the pool was
// emptied (close_pending_files). A stop has begun before it empties the pool, so a stop that
// emptied it is seen here and the file is left to the writer.
hand_over_result hand_over_file(HANDLE file) {
    if (close_thread_count == 0 && !close_pool_wanted && close_inline_count < close_inline_limit &&
        !stop_began()) {
        ++close_inline_count;
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        DWORD error = flush_and_close(file, close_flushing);
        QueryPerformanceCounter(&after);
        if ((after.QuadPart - before.QuadPart) * 1000000 >
            close_slow_us * close_clock_frequency.QuadPart) {
            close_pool_wanted = true;
        }
        AcquireSRWLockExclusive(&close_lock);
        if (close_error == 0) close_error = error;
        bool failed = close_error != 0;
        ReleaseSRWLockExclusive(&close_lock);
        return failed ? hand_over_result::failed : hand_over_result::taken;
    }
    AcquireSRWLockExclusive(&close_lock);
    if (!close_ending && close_thread_count < close_pool_size &&
        (close_thread_count == 0 || (close_count > 0 && close_waiting == 0))) {
        HANDLE thread =
            CreateThread(nullptr /* not inheritable */, thread_stack_reserve, close_files, nullptr,
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr /* id */);
        // A worker that can't be started leaves the work to those that run, or to this
        // thread when none does.
        if (thread != nullptr) close_threads[close_thread_count++] = thread;
    }
    while (!close_ending && close_thread_count > 0 && close_count == close_queue_capacity) {
        SleepConditionVariableSRW(&close_room, &close_lock, INFINITE, 0);
    }
    if (stop_began()) {
        ReleaseSRWLockExclusive(&close_lock);
        return hand_over_result::stopping;
    }
    if (close_ending || close_thread_count == 0) {
        bool flush = close_flushing;
        ReleaseSRWLockExclusive(&close_lock);
        DWORD error = flush_and_close(file, flush);
        AcquireSRWLockExclusive(&close_lock);
        if (close_error == 0) close_error = error;
    } else {
        close_queue[(close_first + close_count) % close_queue_capacity] = file;
        ++close_count;
        WakeConditionVariable(&close_work);
    }
    bool failed = close_error != 0;
    ReleaseSRWLockExclusive(&close_lock);
    return failed ? hand_over_result::failed : hand_over_result::taken;
}

void wait_until_closed() {
    AcquireSRWLockExclusive(&close_lock);
    while ((close_count > 0 || close_busy > 0) && !close_ending && !stop_began()) {
        // In steps: a stop that empties the queue (close_pending_files) wakes no one here.
        SleepConditionVariableSRW(&close_idle, &close_lock, 100 /* ms */, 0);
    }
    ReleaseSRWLockExclusive(&close_lock);
}

DWORD finish_closing() {
    AcquireSRWLockExclusive(&close_lock);
    close_ending = true;
    WakeAllConditionVariable(&close_work);
    ReleaseSRWLockExclusive(&close_lock);
    for (int i = 0; i < close_thread_count; ++i) {
        // Its result is not examined: a worker only ends by itself, and only a wait that
        // can't be made fails, which leaves nothing better to do than go on.
        WaitForSingleObject(close_threads[i], INFINITE);
        CloseHandle(close_threads[i]);
    }
    close_thread_count = 0;
    AcquireSRWLockExclusive(&close_lock);
    DWORD error = close_error;
    ReleaseSRWLockExclusive(&close_lock);
    return error;
}

void close_pending_files(DWORD bound_ms) {
    // Taken from the queue under the lock and closed here, outside it: a worker that has not
    // started yet (under Wine it may wait for the loader's lock) is never waited for.
    HANDLE queued[close_queue_capacity];
    int taken = 0;
    AcquireSRWLockExclusive(&close_lock);
    close_ending = true;
    while (close_count > 0) {
        queued[taken++] = close_queue[close_first];
        close_first = (close_first + 1) % close_queue_capacity;
        --close_count;
    }
    WakeAllConditionVariable(&close_work);
    WakeAllConditionVariable(&close_room);
    ReleaseSRWLockExclusive(&close_lock);
    // Results not examined: the folder that holds these files is being removed.
    for (int i = 0; i < taken; ++i) CloseHandle(queued[i]);
    ULONGLONG deadline = GetTickCount64() + bound_ms;
    AcquireSRWLockExclusive(&close_lock);
    while (close_busy > 0) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;  // a close that hangs keeps its file; the removal leaves it
        SleepConditionVariableSRW(&close_idle, &close_lock, static_cast<DWORD>(deadline - now), 0);
    }
    ReleaseSRWLockExclusive(&close_lock);
}
