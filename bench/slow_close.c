// slow_close.so: closing a written file made slow, as a virus scanner or an indexer makes it
// on Windows (they scan a file when a handle that changed it is closed), for the Wine
// processes of a benchmark or a test. Loaded with LD_PRELOAD; close(2) of a descriptor that
// was written through (write, pwrite) and refers to a regular file whose Unix path holds
// TORVEL_SLOW_CLOSE_PATH (the benchmark's temporary folder, or a part of a test folder's
// name) sleeps TORVEL_SLOW_CLOSE_US microseconds (default 2000) first, in the calling
// thread, as a scanner holds the closing thread on Windows. Wine's CloseHandle of a written
// file ends in close(2) of the process's own descriptor, so it pays the delay in the thread
// that closes; a handle opened only to delete or to read what a file is does not. The
// delay comes after the wine server has closed the handle: unlike on Windows, the file is no
// longer open meanwhile, so the emulation slows the closing thread only. The variables must
// be in the Unix environment of the first Wine process: Wine passes that to the processes it
// starts, not what a Windows program sets. The wine server is left alone: it serves every
// process, one request at a time, and a delay there would stand for no scanner.
//   cc -shared -fPIC -O2 -o slow_close.so bench/slow_close.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int (*real_close)(int);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
// Descriptors written through since they were opened (below descriptor_limit).
enum { descriptor_limit = 65536 };
static volatile unsigned char written[descriptor_limit];
static char slow_part[4096];
static size_t slow_part_length;
static long delay_us = 2000;

__attribute__((constructor)) static void slow_close_init(void) {
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    real_pwrite64 = (ssize_t(*)(int, const void*, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
    const char* part = getenv("TORVEL_SLOW_CLOSE_PATH");
    const char* delay = getenv("TORVEL_SLOW_CLOSE_US");
    if (delay != NULL) delay_us = strtol(delay, NULL, 10);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    const char* base = strrchr(self, '/');
    base = base != NULL ? base + 1 : self;
    if (part == NULL || strlen(part) >= sizeof slow_part || strncmp(base, "wineserver", 10) == 0)
        return;
    strcpy(slow_part, part);
    slow_part_length = strlen(slow_part);
}

static void note_write(int fd) {
    if (fd >= 0 && fd < descriptor_limit) written[fd] = 1;
}

ssize_t write(int fd, const void* bytes, size_t count) {
    note_write(fd);
    return real_write(fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    note_write(fd);
    return real_pwrite(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    note_write(fd);
    return real_pwrite64(fd, bytes, count, offset);
}

int close(int fd) {
    int was_written = fd >= 0 && fd < descriptor_limit && written[fd];
    if (was_written) written[fd] = 0;
    if (was_written && slow_part_length > 0 && delay_us > 0) {
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        int saved = errno;
        ssize_t n = readlink(link, path, sizeof path - 1);
        struct stat status;
        if (n > 0) path[n] = '\0';
        if (n > (ssize_t)slow_part_length && strstr(path, slow_part) != NULL &&
            fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            struct timespec pause = {delay_us / 1000000, (delay_us % 1000000) * 1000};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
        errno = saved;
    }
    return real_close(fd);
}
