// The Linux launcher's run: the role, then a cached run (linux/cache_run.h), or the default
// mode's parent or child. The parent unpacks into a folder of its own, starts the child (this
// executable again, or the unpacked program when it was packed with --run), waits, removes the
// folder and ends as the child ended. The child loads record 0 with dlopen and calls its
// run_code.
#include "linux/oldest_c_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/cache_run.h"
#include "linux/dead_runs.h"
#include "linux/record_files.h"
#include "linux/reports.h"
#include "linux/run_folder.h"
#include "linux/supervise.h"
#include "payload/attached_data_reader.h"

namespace {

// This executable's full path (the target of /proc/self/exe), read once. Main thread.
char own_path[linux_path_capacity];
char main_library_path[linux_path_capacity];
// The child's arguments: argument 0 replaced, the user's arguments after it unchanged.
constexpr int argument_capacity = 4096;
char* child_arguments[argument_capacity + 1];

void read_own_path() {
    ssize_t n = readlink("/proc/self/exe", own_path, sizeof own_path - 1);
    if (n <= 0) fatal_errno("Error, couldn't read this executable's path (/proc/self/exe)", errno);
    own_path[n] = '\0';
}

// The process id a genuine parent publishes, in the one form it writes: digits, no leading
// zero, within the range of process ids. 0 when text is not of that form.
long parse_process_id(const char* text) {
    if (text == nullptr || text[0] < '1' || text[0] > '9') return 0;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 4194304) return 0;
        value = value * 10 + (*c - '0');
    }
    return value;
}

// The child role: TORVEL_ONEFILE_PARENT names a live process that runs this same executable
// file (device and inode of its /proc/PID/exe). Every failed check means the parent role.
long detect_parent() {
    long parent = parse_process_id(std::getenv("TORVEL_ONEFILE_PARENT"));
    if (parent == 0 || parent == static_cast<long>(getpid())) return 0;
    char parent_exe[64];
    std::snprintf(parent_exe, sizeof parent_exe, "/proc/%ld/exe", parent);
    struct stat theirs {};
    struct stat ours {};
    if (file_status_at(AT_FDCWD, parent_exe, &theirs, 0) != 0 ||
        file_status_at(AT_FDCWD, "/proc/self/exe", &ours, 0) != 0)
        return 0;
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino ? parent : 0;
}

// What the application finds in its environment, published by the parent for its child.
void publish_parent_variables(const char* original_argv0) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(getpid()));
    char directory[linux_path_capacity];
    std::memcpy(directory, own_path, sizeof directory);
    char* slash = std::strrchr(directory, '/');
    if (slash != nullptr) *(slash == directory ? slash + 1 : slash) = '\0';
    if (setenv("TORVEL_ONEFILE_PARENT", text, 1) != 0 ||
        setenv("TORVEL_ONEFILE_DIRECTORY", directory, 1) != 0 ||
        setenv("TORVEL_ORIGINAL_ARGV0", original_argv0 != nullptr ? original_argv0 : "", 1) != 0) {
        fatal_message("Error, couldn't set TORVEL_ONEFILE_PARENT for the child.");
    }
}

// argument 0, then the user's arguments.
char** arguments_with_first(char* first, int argument_count, char** arguments) {
    if (argument_count > argument_capacity) fatal_message("Error, too many arguments.");
    child_arguments[0] = first;
    for (int i = 1; i < argument_count; ++i) child_arguments[i] = arguments[i];
    child_arguments[argument_count < 1 ? 1 : argument_count] = nullptr;
    return child_arguments;
}

// Ends as the child ended: its exit status, or its signal raised on this process.
[[noreturn]] void end_as(const child_outcome& outcome) {
    if (outcome.by_signal) end_by_signal(outcome.value);
    std::exit(outcome.value);
}

// The default mode's parent.
int run_parent(int argument_count, char** arguments) {
    start_stop_thread();
    // Another run's values are none of this run's: fresh ones are drawn.
    unsetenv("TORVEL_ONEFILE_TIME_US");
    unsetenv("TORVEL_ONEFILE_RANDOM");
    choose_run_base();
    // The folders that dead runs left beside this run's, before this run makes its own.
    sweep_dead_runs(run_base_descriptor(), stop_requested);
    if (!name_run_folder(static_cast<long>(getpid()))) {
        fatal_message("Error, couldn't set TORVEL_ONEFILE_PARENT for the child.");
    }
    publish_parent_variables(argument_count > 0 ? arguments[0] : nullptr);
    set_run_cleanup(remove_run_folder);
    const bool unpacked = unpack_records(stop_requested);
    child_outcome outcome;
    bool ran = false;
    if (unpacked) {
        if (entry_is_program()) {
            ran = run_child(entry_file_path,
                            arguments_with_first(entry_file_path, argument_count, arguments),
                            &outcome);
        } else {
            ran = run_child("/proc/self/exe",
                            arguments_with_first(own_path, argument_count, arguments), &outcome);
        }
    }
    remove_run_folder();
    if (!ran) end_by_signal(stop_signal());  // a stop came before the child started
    end_as(outcome);
}

// The application from main_library_path: a program executed in this process, or the main
// library loaded and its run_code called.
int run_entry(int argument_count, char** arguments) {
    if (entry_is_program()) {
        // An application that starts its executable again gets its program from the same
        // folder, in this process.
        execv(main_library_path,
              arguments_with_first(main_library_path, argument_count, arguments));
        fatal_errno("Error, couldn't launch child", errno);
    }
    void* library = dlopen(main_library_path, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        const char* why = dlerror();
        std::fprintf(stderr, "Error, couldn't load the main library '%s' (%s)\n", main_library_path,
                     why != nullptr ? why : "no reason given");
        std::exit(2);
    }
    using entry_point = int (*)(int, char**, const char*);
    auto run_code = reinterpret_cast<entry_point>(dlsym(library, "run_code"));
    if (run_code == nullptr) fatal_message("Error, DLL entry point not found.");
    return run_code(argument_count, arguments, main_library_path);
}

// The default mode's child: the application from the folder its parent made.
int run_child_role(long parent, int argument_count, char** arguments) {
    choose_run_base();
    if (!name_run_folder(parent)) fatal_message("Error, couldn't find the parent's folder.");
    read_entry_path(main_library_path);
    return run_entry(argument_count, arguments);
}

// A cached run (linux/cache_run.h): the application from the cached folder, in this process,
// with what the default mode's child gets.
int run_cached(int argument_count, char** arguments) {
    unsetenv("TORVEL_ONEFILE_TIME_US");
    unsetenv("TORVEL_ONEFILE_RANDOM");
    publish_parent_variables(argument_count > 0 ? arguments[0] : nullptr);
    return run_entry(argument_count, arguments_with_first(own_path, argument_count, arguments));
}

}  // namespace

int main(int argument_count, char** arguments) {
    read_own_path();
    const long parent = detect_parent();
    // A cached parent publishes no random part: its application's own start runs from the cache.
    if (parent != 0 && std::getenv("TORVEL_ONEFILE_RANDOM") == nullptr &&
        linux_executable_is_cached()) {
        prepare_linux_cached_child(main_library_path);
        return run_entry(argument_count, arguments_with_first(own_path, argument_count, arguments));
    }
    if (parent != 0) return run_child_role(parent, argument_count, arguments);
    if (prepare_linux_cached_run(main_library_path)) return run_cached(argument_count, arguments);
    raise_descriptor_limit();
    return run_parent(argument_count, arguments);
}
