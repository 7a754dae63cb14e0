#include "linux/reports.h"

#include "linux/oldest_c_library.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/fatal.h"

namespace {

// Main thread: written once before any report, taken (set to nullptr) when run, so a report
// raised inside the clean-up ends at once.
void (*run_cleanup)() = nullptr;

void clean_up_once() {
    if (void (*cleanup)() = run_cleanup; cleanup != nullptr) {
        run_cleanup = nullptr;
        cleanup();
    }
}

[[noreturn]] void end_with_report(const char* format, const char* a, const char* b) {
    std::fprintf(stderr, format, a, b);
    std::fflush(stderr);
    clean_up_once();
    _exit(2);
}

}  // namespace

void set_run_cleanup(void (*cleanup)()) { run_cleanup = cleanup; }

void fatal_errno(const char* message, int error_number) {
    end_with_report("%s (%s)\n", message, std::strerror(error_number));
}

void fatal_message(const char* message) { end_with_report("%s%s\n", message, ""); }

void fatal_path(const char* what, const char* path, int error_number) {
    std::fprintf(stderr, "%s '%s' (%s)\n", what, path, std::strerror(error_number));
    std::fflush(stderr);
    clean_up_once();
    _exit(2);
}

void end_by_signal(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Its result is not examined: a signal that can't be reset or raised ends below by status.
    sigaction(sig, &action, nullptr);
    struct rlimit no_core {};  // the child's signal is reported, not dumped a second time
    setrlimit(RLIMIT_CORE, &no_core);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// The shared reader's reports (base/fatal.h), with the Windows launcher's messages.
void abnormal_end() {
    clean_up_once();
    end_by_signal(SIGABRT);
}
void fatal_decode_failed() { fatal_message("Error, couldn't decode attached data."); }
void fatal_header_missing() { fatal_message("Error, couldn't find attached data header."); }
void fatal_out_of_memory() { fatal_message("Error, couldn't allocate memory."); }
