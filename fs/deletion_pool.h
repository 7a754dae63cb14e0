// The deletion pool: the deletion of one directory's files and links (the entries the removal's
// walk does not enter), shared between the walking thread and up to three worker threads of the
// pool's own. Under Wine each deletion takes several wineserver requests (open, identity, name,
// disposition, close) whose round trips overlap across threads.
//
// Threads: the walking thread (one removal at a time, under the removal's lock) calls every
// function here; the workers are the pool's own. Workers are started as the queue backs up,
// never waited for to start or end: the walking thread deletes every queued entry itself when
// no worker runs (a worker that can't start yet, because the main thread holds the loader's
// lock while a stop's clean-up runs on a handler thread, holds nothing up), and a worker ends
// once no walk is going on.
//
// Ownership: the queue, its counts, the worker slots and the directory the queued entries are
// in, with a copy of that directory's path, are the pool's, guarded by its lock (pool.lock in
// deletion_pool.cpp). Each task names one entry of that directory; the pool's copy of the path
// changes only while no entry is queued or taken, so a worker reads no buffer the walking thread
// writes. Each thread deletes through path and name buffers of its own.
#pragma once

#include <windows.h>

#include <cstddef>

#include "base/file_identity.h"
#include "fs/entry_deletion.h"

// The start of a walk: entries may be queued, and workers wait for them. The pass is the
// removal's, which outlives the walk; every deletion notes in it what it left.
void start_pool_walk(removal_pass* pass);

// The entry named name (listed with index, and as no link) in the directory held by folder, of
// identity identity, whose "\\?\" path is directory_path[0..directory_length), queued for
// deletion. A directory other than the queued entries' own is taken over only once those are
// done (the walking thread deletes what is still queued first). False when the queue is full
// or the name too long for it: the caller deletes it itself.
bool queue_entry(const wchar_t* directory_path, std::size_t directory_length, HANDLE folder,
                 const file_identity& identity, const wchar_t* name, ULONGLONG index);

// Deletes what is still queued on the calling (walking) thread, then waits until the workers
// have done what they took: afterwards nothing in the directory is being deleted, and its
// handle may be closed or the walk enter another.
void finish_directory_entries();

// The end of a walk: idle workers end, and every later worker ends at once.
void end_pool_walk();
