// Starting, waiting for and stopping the child. The stop signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) are blocked on every thread and taken by one thread of their own (sigwaitinfo),
// which does no real work in a signal handler: it records the first stop, passes a signal sent
// to this process alone on to the child (the terminal's signals reach the child by themselves,
// in the same process group), gives the child its grace (stop_grace_seconds) and its own
// decision, then kills it. The main thread sees the stop (stop_requested) between the steps of
// the run, cleans up and ends by the signal.
#pragma once

#include <sys/types.h>

inline constexpr int stop_grace_seconds = 5;

// Main thread, first of all, before any other thread exists: blocks the stop signals (the
// child unblocks them) and starts the stop thread. A thread that can't be started is a fatal
// report.
void start_stop_thread();

// True once a stop signal came; its number, or 0. Any thread.
bool stop_requested();
int stop_signal();

// How the child ended: its exit status, or the signal that ended it.
struct child_outcome {
    bool by_signal = false;
    int value = 0;
};

// Main thread: starts path with arguments (and this process's environment) as the child,
// unless a stop came first (then returns false); the child dies with this process
// (PR_SET_PDEATHSIG, checked against this process ending before it was set), with the stop
// signals unblocked and the descriptor limit as this process found it. Waits for it.
// outcome: the child's own status, or, when the stop's grace ran out and the child was killed,
// the stop's signal. A child that can't be started is a fatal report.
bool run_child(const char* path, char* const* arguments, child_outcome* outcome);

// Main thread, first: raises the soft limit on open descriptors for the removal walk, which
// holds one per folder level; the child gets the limit back.
void raise_descriptor_limit();
