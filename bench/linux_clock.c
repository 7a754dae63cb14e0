/* The Linux benchmark's clock: starts a program (linux_clock PROGRAM [ARGUMENTS...]), waits for it
   and prints "START END STATUS": the moments just before the start and just after the wait
   returned (CLOCK_MONOTONIC, nanoseconds, the clock linux_app's run_code writes its entry with)
   and the wait status. The program inherits the environment and the standard streams. */
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + (long long)t.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: linux_clock PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    pid_t child;
    long long start = now_ns();
    if (posix_spawn(&child, argv[1], NULL, NULL, argv + 1, environ) != 0) {
        perror("linux_clock: posix_spawn");
        return 2;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        perror("linux_clock: waitpid");
        return 2;
    }
    long long end = now_ns();
    printf("%lld %lld %d\n", start, end, status);
    return 0;
}
