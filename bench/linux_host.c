/* Loads a main library directly and calls its run_code, as the launcher's child does but without
   a launcher: the floor of a cached start (linux_host LIBRARY [ARGUMENTS...]). */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: linux_host LIBRARY [ARGUMENTS...]\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (library == NULL) {
        fprintf(stderr, "linux_host: %s\n", dlerror());
        return 2;
    }
    int (*run_code)(int, char**, const char*) =
        (int (*)(int, char**, const char*))dlsym(library, "run_code");
    if (run_code == NULL) {
        fprintf(stderr, "linux_host: no run_code in %s\n", argv[1]);
        return 2;
    }
    const char* path = argv[1];
    argv[1] = argv[0]; /* run_code's argument 0 is the program, as under the launcher */
    return run_code(argc - 1, argv + 1, path);
}
