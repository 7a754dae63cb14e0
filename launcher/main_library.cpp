#include "launcher/main_library.h"

#include <windows.h>

#include "base/fatal.h"
#include "base/run_state.h"
#include "supervise/progress.h"
#include "supervise/stop.h"

namespace {

using run_code_fn = int (*)(int argument_count, wchar_t** arguments, const wchar_t* main_library);

}  // namespace

int run_main_library(int argument_count, wchar_t** arguments, bool parent_may_stop) {
    // Stays for the process's life. Its result is not examined: a directory that
    // couldn't be added only narrows the search, and a dependency that is then not
    // found fails the load, which is reported.
    AddDllDirectory(target_directory);
    // The dependencies of the main library are searched in its own directory
    // (DLL_LOAD_DIR), then in directories added with AddDllDirectory (USER_DIRS: the
    // target directory), then in System32; never in the current directory, the
    // executable's directory or PATH.
    HMODULE library =
        LoadLibraryExW(main_library_path, nullptr /* no file handle */,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                           LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) fatal_load_failed(last_error());
    FARPROC entry = GetProcAddress(library, "run_code");
    if (entry == nullptr) fatal_entry_point_missing();
    auto run_code = reinterpret_cast<run_code_fn>(reinterpret_cast<void*>(entry));
    // A child whose parent began a stop before it got here may have started after the console
    // told every process of the event: the application never starts.
    if (parent_may_stop && !enter_application_unless_stopped()) ExitProcess(interrupted_status);
    progress_close_before_entry();
    return run_code(argument_count, arguments, main_library_path);
}
