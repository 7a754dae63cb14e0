// The liveness token of a run on Linux: a lock (flock) on a file of the run's own folder, held
// through a descriptor that the system closes when the last process holding it ends, whatever
// ends it (kill -9 included), and the lock goes with it. A later start sweeps a folder only when
// it can take that lock itself (linux/dead_runs.h): a folder's times prove nothing (an
// application can set them), and a process id in a name proves little (ids are reused, and a
// run in another pid namespace sharing the temporary folder has an id this one can't see).
//
// Why flock: the lock belongs to the open file description, so it is shared by every descriptor
// duplicated from it (fork) and kept across exec, and released only when the last of them is
// closed. Locks of fcntl(F_SETLK) belong to a process instead: not inherited, and dropped when
// the process closes any descriptor of the file. Open file description locks (F_OFD_SETLK) have
// flock's ownership but came with Linux 3.15 and glibc 2.20, after the oldest systems this
// launcher runs on (glibc 2.17, Linux 3.2); flock is in every kernel and C library.
//
// Why the descriptor is inherited (no close-on-exec): the run's child holds the token too, and
// so does every process started below it that keeps its descriptors, as most programs start
// theirs. A live run's folder is then never swept while anything the run started still runs
// (an application that starts its own executable again, a program's background processes),
// even once the parent is gone. The child can't keep a dead parent's folder alive for ever: it
// dies with the parent (PR_SET_PDEATHSIG, linux/supervise.h), and the token lives on only in
// the processes it left running, while they run; a process that closes the descriptors it
// inherited (daemons do) no longer holds it. The same rule as the Windows launcher's token.
//
// The token file: run_token_name directly in the run's folder, mode 0600, empty. It is made
// under run_token_unplaced_name, locked, and only then linked to its name (linkat, which never
// replaces an entry): a token at its name is always one that was held, so a sweep can't take a
// token in the instant between its creation and its lock. A folder without a token (a run
// killed between making its folder and placing its token, a file system that refuses locks or
// links) is never proven dead and is never swept. A record named like the token (a name
// reserved to the launcher) takes the token's file as its content; the lock is unchanged.
// Main thread. The holder's descriptor is never closed.
#pragma once

#include <sys/types.h>

inline constexpr char run_token_name[] = ".torvel-run-token";
inline constexpr char run_token_unplaced_name[] = ".torvel-run-token.new";

// Makes the token in the (new, empty) folder open as folder and holds it, shared (LOCK_SH:
// several processes may hold one token, as the starts that share a cached folder do), on a
// descriptor kept open and inherited for the rest of the process: that descriptor, or -1 when
// the token could not be made, locked or placed (nothing of it is left in the folder then). The
// run goes on either way: a folder without its token is only never swept.
int hold_run_token(int folder);

// For a sweep: takes the token of the folder open as folder exclusively (LOCK_EX, without
// waiting), which succeeds only when no process holds it: the descriptor that holds it
// (close-on-exec; the caller keeps it until the folder is removed, then closes it). -1 when the
// token is held, absent, not a plain file (a link, a pipe planted there, never followed nor waited
// on) or can't be locked: the run is not proven dead.
int take_dead_run_token(int folder);
