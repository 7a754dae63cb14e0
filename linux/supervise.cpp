#include "linux/supervise.h"

#include "linux/oldest_c_library.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>

#include "linux/reports.h"

extern char** environ;

namespace {

// Written once by the stop thread (the first stop signal); read by any thread.
std::atomic<int> first_stop_signal{0};

// child_lock guards the child's state: its process id (0: none started yet), whether it has
// ended (seen by the main thread with WNOWAIT, so its id can't be reused while this is false),
// whether the stop thread killed it, and whether it may be started at all (not after a stop).
pthread_mutex_t child_lock = PTHREAD_MUTEX_INITIALIZER;
pid_t child_id = 0;
bool child_ended = false;
bool child_killed_by_stop = false;

// The descriptor limit as the process found it, given back to the child. Main thread, before
// the child starts.
rlimit original_descriptor_limit{};
bool descriptor_limit_raised = false;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

// Passes sig to the running child, if any; kill_child: SIGKILL once the grace ran out.
void signal_child(int sig, bool kill_child) {
    pthread_mutex_lock(&child_lock);
    if (child_id > 0 && !child_ended) {
        // Its result is not examined: a child that ended meanwhile is waited for as it is.
        kill(child_id, sig);
        if (kill_child) child_killed_by_stop = true;
    }
    pthread_mutex_unlock(&child_lock);
}

// The stop thread: waits for stop signals for the whole run. The first records the stop,
// passes a signal sent to this process by another (SI_USER, SI_QUEUE) on to the child, and
// starts the grace; signals after it are taken and dropped (the child got its own); once the
// grace is over, a child still running is killed. The main thread ends the process.
void* stop_thread(void*) {
    const sigset_t set = stop_signals();
    timespec deadline{};
    bool stopping = false;
    for (;;) {
        siginfo_t info{};
        int sig = 0;
        if (!stopping) {
            sig = sigwaitinfo(&set, &info);
        } else {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec ||
                (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
                signal_child(SIGKILL, true);
                // The main thread reaps it and ends the process; this thread only waits.
                for (;;) sigwaitinfo(&set, &info);
            }
            timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
            if (left.tv_nsec < 0) {
                left.tv_nsec += 1000000000L;
                left.tv_sec -= 1;
            }
            sig = sigtimedwait(&set, &info, &left);
        }
        if (sig <= 0 || stopping) continue;  // EINTR, EAGAIN, or a later signal: dropped
        stopping = true;
        first_stop_signal.store(sig);
        if (info.si_code == SI_USER || info.si_code == SI_QUEUE) signal_child(sig, false);
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += stop_grace_seconds;
    }
    return nullptr;
}

}  // namespace

void raise_descriptor_limit() {
    if (getrlimit(RLIMIT_NOFILE, &original_descriptor_limit) != 0) return;
    rlimit raised = original_descriptor_limit;
    const rlim_t wanted = 65536;
    if (raised.rlim_cur >= wanted) return;
    raised.rlim_cur =
        raised.rlim_max == RLIM_INFINITY || raised.rlim_max > wanted ? wanted : raised.rlim_max;
    // Its result is not examined: the walk then has the limit it had, and leaves what is deeper.
    descriptor_limit_raised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

void start_stop_thread() {
    const sigset_t set = stop_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        fatal_message("Error, failed to register signal handler.");
    }
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attributes, stop_thread, nullptr) != 0) {
        fatal_message("Error, failed to register signal handler.");
    }
    pthread_attr_destroy(&attributes);
}

bool stop_requested() { return first_stop_signal.load() != 0; }
int stop_signal() { return first_stop_signal.load(); }

namespace {

// The child, between fork and execve: async-signal-safe calls only. It dies with the parent; a
// parent that ended before that was set can no longer kill it, so it ends itself. When execve
// fails, its errno goes into report (closed by a successful execve).
[[noreturn]] void become_child(pid_t parent, int report, const char* path, char* const* arguments) {
    const sigset_t set = stop_signals();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (descriptor_limit_raised) setrlimit(RLIMIT_NOFILE, &original_descriptor_limit);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    execve(path, arguments, environ);
    int error_number = errno;
    // Its result is not examined: the parent then reports the child's status instead.
    ssize_t written = write(report, &error_number, sizeof error_number);
    (void)written;
    _exit(127);
}

// The started child's execve, as its report pipe tells: a failure is a fatal report (the child
// reaped first).
void check_child_started(pid_t id, int report) {
    int exec_error = 0;
    ssize_t got = 0;
    while ((got = read(report, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    close(report);
    if (got != static_cast<ssize_t>(sizeof exec_error)) return;
    int status = 0;
    pthread_mutex_lock(&child_lock);
    child_ended = true;  // it ended before it ran anything
    pthread_mutex_unlock(&child_lock);
    while (waitpid(id, &status, 0) < 0 && errno == EINTR) {
    }
    fatal_errno("Error, couldn't launch child", exec_error);
}

// Seen ended first without reaping it (its id stays its own while the stop thread may still
// signal it), then reaped; how it ended goes to outcome.
void wait_for_child(pid_t id, child_outcome* outcome) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&child_lock);
    child_ended = true;
    const bool killed = child_killed_by_stop;
    pthread_mutex_unlock(&child_lock);
    int status = 0;
    while (waitpid(id, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        outcome->by_signal = true;
        outcome->value = stop_signal();
    } else if (WIFSIGNALED(status)) {
        outcome->by_signal = true;
        outcome->value = WTERMSIG(status);
    } else {
        outcome->by_signal = false;
        outcome->value = WEXITSTATUS(status);
    }
}

}  // namespace

bool run_child(const char* path, char* const* arguments, child_outcome* outcome) {
    const pid_t parent = getpid();
    // Started under the lock: a stop either came before (nothing starts) or finds the child.
    pthread_mutex_lock(&child_lock);
    if (stop_requested()) {
        pthread_mutex_unlock(&child_lock);
        return false;
    }
    // A pipe that execve closes: the child writes its errno into it when execve fails.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        int error_number = errno;
        pthread_mutex_unlock(&child_lock);
        fatal_errno("Error, couldn't launch child", error_number);
    }
    pid_t id = fork();
    if (id == 0) {
        close(report[0]);
        become_child(parent, report[1], path, arguments);
    }
    int error_number = errno;
    child_id = id;
    pthread_mutex_unlock(&child_lock);
    close(report[1]);
    if (id < 0) {
        close(report[0]);
        fatal_errno("Error, couldn't launch child", error_number);
    }
    check_child_started(id, report[0]);
    wait_for_child(id, outcome);
    return true;
}
