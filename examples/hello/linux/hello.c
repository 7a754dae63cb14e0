/* libhello.so: the example application's main library on Linux, the counterpart of hello.dll.
   The launcher calls run_code with the program's arguments (argument 0 is the executable's full
   path) and the path of this library inside the unpacked folder; the data file lies beside it. */
#include <stdio.h>
#include <string.h>

static void print_file(const char* folder, const char* name) {
    char path[8192];
    int n = snprintf(path, sizeof path, "%s/%s", folder, name);
    FILE* file = n > 0 && (size_t)n < sizeof path ? fopen(path, "r") : NULL;
    if (file == NULL) {
        printf("(missing %s)\n", path);
        return;
    }
    char line[1024];
    while (fgets(line, sizeof line, file) != NULL) fputs(line, stdout);
    fclose(file);
}

__attribute__((visibility("default"))) int run_code(int argc, char** argv,
                                                    const char* main_library) {
    char home[4096];
    snprintf(home, sizeof home, "%s", main_library);
    char* slash = strrchr(home, '/');
    if (slash != NULL) *slash = '\0';
    print_file(home, "data/greeting.txt");
    for (int i = 1; i < argc; ++i) printf("Hello, %s!\n", argv[i]);
    if (argc <= 1) printf("Hello, world!\n");
    printf("(running from %s)\n", home);
    return argc - 1; /* the exit code: how many people were greeted */
}
