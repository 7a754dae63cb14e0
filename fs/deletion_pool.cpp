#include "fs/deletion_pool.h"

#include <windows.h>

#include <cwchar>

#include "base/bounded.h"

namespace {

constexpr int removal_worker_limit = 3;
// Entries waiting before a worker is started: a folder of a few files is deleted by the
// walking thread alone, since starting a thread costs more than deleting them under Wine.
constexpr int removal_backlog_for_worker = 8;
constexpr int removal_task_capacity = 64;

// One entry to delete, in the pool's current directory.
struct removal_task {
    ULONGLONG index;  // the file index the folder's listing gave the entry
    wchar_t name[MAX_PATH];
};

// A deleting thread's own buffers: the entry's "\\?\" path (the directory's, copied from the
// pool under its lock, then the entry's name) and the name the file system gives it.
struct deletion_buffers {
    wchar_t path[removal_path_capacity];
    entry_name_buffer name;
};

struct removal_worker {
    bool live;  // a thread holds this slot (under pool.lock)
    deletion_buffers buffers;
};

// Everything of the pool's, guarded by lock except each worker's buffers (its thread's own)
// and drainer (the walking thread's own).
struct deletion_pool {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE task_queued = CONDITION_VARIABLE_INIT;  // an entry queued, or the walk's end
    CONDITION_VARIABLE task_done = CONDITION_VARIABLE_INIT;    // no entry taken by a worker is left
    removal_task task_queue[removal_task_capacity];
    int task_first = 0;
    int task_count = 0;            // queued, not yet taken
    int tasks_taken = 0;           // taken by a worker, not yet done
    int idle_workers = 0;          // workers waiting for an entry
    bool walk_active = false;      // a walk queues entries; workers end once it is false
    removal_pass* pass = nullptr;  // the walk's, while walk_active
    // The directory the queued and taken entries are in: its path (the pool's own copy), its
    // handle and its identity. Changed only while no entry is queued or taken.
    wchar_t directory_path[removal_path_capacity];
    std::size_t directory_length = 0;
    HANDLE directory = nullptr;
    file_identity directory_identity;
    removal_worker workers[removal_worker_limit];
    deletion_buffers drainer;  // the walking thread's, in finish_directory_entries
};
deletion_pool pool;

// An entry taken from the queue, with what the deleting thread needs of its directory (whose
// path is in that thread's own buffers): the directory and the pass stay as they are until
// every taken entry is done.
struct taken_entry {
    removal_task task;
    std::size_t directory_length;
    HANDLE folder;
    file_identity folder_identity;
    removal_pass* pass;
};

// Takes the first queued entry into *taken, and its directory's path into buffers.path; pool.lock
// held.
void take_task(taken_entry* taken, deletion_buffers& buffers) {
    taken->task = pool.task_queue[pool.task_first];
    pool.task_first = (pool.task_first + 1) % removal_task_capacity;
    --pool.task_count;
    taken->directory_length = pool.directory_length;
    taken->folder = pool.directory;
    taken->folder_identity = pool.directory_identity;
    taken->pass = pool.pass;
    std::wmemcpy(buffers.path, pool.directory_path, pool.directory_length);
}

// Deletes the entry taken names, through the calling thread's own buffers (its directory's path
// already in buffers.path); pool.lock not held.
void delete_taken_entry(const taken_entry& taken, deletion_buffers& buffers) {
    wchar_t* path = buffers.path;
    const std::size_t directory_length = taken.directory_length;
    std::size_t name_length = std::wcslen(taken.task.name);
    if (directory_length + 1 + name_length + 1 > removal_path_capacity) return;
    path[directory_length] = L'\\';
    std::wmemcpy(path + directory_length + 1, taken.task.name, name_length + 1);
    delete_checked_entry(*taken.pass, taken.folder, taken.folder_identity, path, directory_length,
                         taken.task.name, 0 /* no link: only those are queued */, taken.task.index,
                         buffers.name);
}

DWORD WINAPI delete_entries(void* slot_pointer) {
    removal_worker& self = *static_cast<removal_worker*>(slot_pointer);
    taken_entry taken;
    AcquireSRWLockExclusive(&pool.lock);
    for (;;) {
        while (pool.task_count == 0 && pool.walk_active) {
            ++pool.idle_workers;
            SleepConditionVariableSRW(&pool.task_queued, &pool.lock, INFINITE, 0);
            --pool.idle_workers;
        }
        if (pool.task_count == 0) break;  // no walk is going on
        take_task(&taken, self.buffers);
        ++pool.tasks_taken;
        ReleaseSRWLockExclusive(&pool.lock);
        delete_taken_entry(taken, self.buffers);
        AcquireSRWLockExclusive(&pool.lock);
        if (--pool.tasks_taken == 0 && pool.task_count == 0) {
            WakeAllConditionVariable(&pool.task_done);
        }
    }
    self.live = false;
    ReleaseSRWLockExclusive(&pool.lock);
    return 0;
}

// Starts a worker in a free slot, if any; pool.lock held.
void start_worker() {
    for (removal_worker& slot : pool.workers) {
        if (slot.live) continue;
        HANDLE thread =
            CreateThread(nullptr /* not inheritable */, thread_stack_reserve, delete_entries, &slot,
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr /* id */);
        // Never waited for (see deletion_pool.h). A worker that can't be made leaves its
        // entries to the walking thread.
        if (thread != nullptr) {
            slot.live = true;
            CloseHandle(thread);
        }
        break;
    }
}

}  // namespace

void start_pool_walk(removal_pass* pass) {
    AcquireSRWLockExclusive(&pool.lock);
    pool.walk_active = true;
    pool.pass = pass;
    pool.directory = nullptr;
    pool.directory_length = 0;
    ReleaseSRWLockExclusive(&pool.lock);
}

bool queue_entry(const wchar_t* directory_path, std::size_t directory_length, HANDLE folder,
                 const file_identity& identity, const wchar_t* name, ULONGLONG index) {
    std::size_t name_length = std::wcslen(name);
    if (name_length >= MAX_PATH) return false;
    AcquireSRWLockExclusive(&pool.lock);
    const bool other_directory = folder != pool.directory ||
                                 directory_length != pool.directory_length ||
                                 !same_file(identity, pool.directory_identity);
    if (other_directory && (pool.task_count > 0 || pool.tasks_taken > 0)) {
        // The walk finishes a directory's entries before it leaves it, so this is never reached
        // in its order; should it be, the entries of the other directory go first.
        ReleaseSRWLockExclusive(&pool.lock);
        finish_directory_entries();
        AcquireSRWLockExclusive(&pool.lock);
    }
    if (pool.task_count == removal_task_capacity) {
        ReleaseSRWLockExclusive(&pool.lock);
        return false;
    }
    if (other_directory) {
        std::wmemcpy(pool.directory_path, directory_path, directory_length);
        pool.directory_length = directory_length;
        pool.directory = folder;
        pool.directory_identity = identity;
    }
    removal_task& task =
        pool.task_queue[(pool.task_first + pool.task_count) % removal_task_capacity];
    task.index = index;
    std::wmemcpy(task.name, name, name_length + 1);
    ++pool.task_count;
    if (pool.task_count > removal_backlog_for_worker && pool.idle_workers == 0) start_worker();
    WakeConditionVariable(&pool.task_queued);
    ReleaseSRWLockExclusive(&pool.lock);
    return true;
}

void finish_directory_entries() {
    taken_entry taken;
    AcquireSRWLockExclusive(&pool.lock);
    while (pool.task_count > 0) {
        take_task(&taken, pool.drainer);
        ReleaseSRWLockExclusive(&pool.lock);
        delete_taken_entry(taken, pool.drainer);
        AcquireSRWLockExclusive(&pool.lock);
    }
    while (pool.tasks_taken > 0) {
        SleepConditionVariableSRW(&pool.task_done, &pool.lock, INFINITE, 0);
    }
    // No directory is the pool's now: the walk may close this one's handle, and a later handle
    // of the same value is another directory, whose path is copied afresh.
    pool.directory = nullptr;
    pool.directory_length = 0;
    ReleaseSRWLockExclusive(&pool.lock);
}

void end_pool_walk() {
    AcquireSRWLockExclusive(&pool.lock);
    pool.walk_active = false;
    pool.pass = nullptr;
    WakeAllConditionVariable(&pool.task_queued);  // idle workers end
    ReleaseSRWLockExclusive(&pool.lock);
}
