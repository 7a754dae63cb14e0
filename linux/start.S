// The launcher's entry point: the C library's start (crt1.o's _start) with __libc_start_main
// bound to its oldest version (see linux/oldest_c_library.h). No constructors are passed (init
// and fini are null): the launcher has none, and a glibc since 2.34 runs the image's own array
// of them itself when init is null.
        .text
        .globl _start
        .type _start, @function
_start:
        xor %ebp, %ebp                  // the outermost frame
        mov %rdx, %r9                   // rtld_fini, from the dynamic loader
        pop %rsi                        // argc
        mov %rsp, %rdx                  // argv
        and $-16, %rsp                  // the call's stack alignment
        push %rax
        push %rsp                       // stack_end
        xor %r8d, %r8d                  // fini
        xor %ecx, %ecx                  // init
        mov main@GOTPCREL(%rip), %rdi
        call *__libc_start_main@GOTPCREL(%rip)
        hlt                             // __libc_start_main never returns
        .size _start, . - _start
        .symver __libc_start_main, __libc_start_main@GLIBC_2.2.5
        .section .note.GNU-stack, "", @progbits
