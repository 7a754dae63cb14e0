// The close pool: the files the writer has written are closed (and, for a cached folder,
// flushed to the disk) on a few threads of their own while the writer writes the next ones.
// The writer hands each written file over and never touches it again; every close, and every
// error of one, is seen before the run goes on (finish_closing). A stop takes what is still
// queued and closes it itself (close_pending_files). start_closing, hand_over_file and
// finish_closing: the writing thread only; close_pending_files: any thread.
#pragma once

#include <windows.h>

// Before the first file is handed over. flush: each file is flushed before its close (a cached
// folder's first start). stop_has_begun: asked before a file is queued; once it holds, files
// are no longer taken (null: no stop watches).
void start_closing(bool flush, bool (*stop_has_begun)());

enum class hand_over_result {
    taken,     // queued for a worker, or closed on the spot
    failed,    // closed, but this close or an earlier one failed
    stopping,  // a stop has begun: not taken, the writer still holds the file
};
hand_over_result hand_over_file(HANDLE file);

// Waits until no handed-over file is still queued or being closed, or a stop has begun: a record
// written again (hand-made data) opens the file an earlier record wrote, which must be closed
// by then. Writing thread.
void wait_until_closed();

// After the last file was handed over: waits until every file is flushed and closed and the
// workers have ended. The system's code of the first failed flush or close, or 0.
DWORD finish_closing();

// For a clean-up that removes the folder while unpacking may still be under way (a stop, a
// fatal report): closes on the calling thread every file still queued, and waits at most
// bound_ms for the closes that workers have under way; a file handed over after this is not
// taken (stopping) or closed by the writer itself. Several threads may call it at once.
void close_pending_files(DWORD bound_ms);
