/* The Linux benchmark's application. As a shared object (the default) it is a main library whose
   run_code returns at once; built with -DBENCH_PROGRAM it is the same code as a program whose main
   calls run_code. When TORVEL_BENCH_ENTRY names a file, run_code appends the moment it was entered
   (CLOCK_MONOTONIC, nanoseconds) to it, so that the time from a start to the entry point can be
   measured by linux_clock. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

__attribute__((visibility("default"))) int run_code(int argc, char** argv, const char* path) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    (void)argc;
    (void)argv;
    (void)path;
    const char* entry = getenv("TORVEL_BENCH_ENTRY");
    if (entry != NULL && *entry != '\0') {
        char line[64];
        int n = snprintf(line, sizeof line, "%lld\n",
                         (long long)now.tv_sec * 1000000000LL + (long long)now.tv_nsec);
        int fd = open(entry, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, line, (size_t)n) != n) return 3;
        close(fd);
    }
    return 0;
}

#ifdef BENCH_PROGRAM
int main(int argc, char** argv) { return run_code(argc, argv, argv[0]); }
#endif
