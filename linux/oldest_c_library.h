// The C library as the oldest glibc this launcher runs on (2.17) offers it. Built on a newer
// one, a call binds to the newest version of each function, which an older library lacks: here
// every such call binds to the version glibc 2.17 has instead (.symver; a newer glibc keeps the
// old versions for programs built before it), and the file status calls, which glibc 2.33 made
// functions of their own, go to the kernel directly (on x86-64 the kernel's struct stat is the
// C library's). dlopen and pthread_create lived in libdl and libpthread before glibc 2.34, so
// the launcher names those libraries too (linux/CMakeLists.txt), and __libc_start_main is
// called by the launcher's own entry point (linux/start.S). Include it first in every launcher
// source that makes these calls; tests/linux/launcher_dependencies_test.sh checks the result.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver dlerror,dlerror@GLIBC_2.2.5");
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_attr_setstacksize,pthread_attr_setstacksize@GLIBC_2.2.5");
__asm__(".symver pthread_sigmask,pthread_sigmask@GLIBC_2.2.5");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.2.5");

// fstat and fstatat (newfstatat) as the kernel answers them: 0, or -1 with errno.
inline int file_status(int fd, struct stat* status) {
    return static_cast<int>(syscall(SYS_fstat, fd, status));
}
inline int file_status_at(int folder, const char* name, struct stat* status, int flags) {
    return static_cast<int>(syscall(SYS_newfstatat, folder, name, status, flags));
}
