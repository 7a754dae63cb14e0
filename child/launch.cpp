#include "child/launch.h"

#include <windows.h>

#include <cwchar>

#include "child/cleanup.h"
#include "child/command_line.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "paths/environment.h"
#include "paths/own_path.h"

namespace {

wchar_t launcher_directory[own_path_capacity];

void publish_child_variables() {
    copy_bounded(launcher_directory, own_executable_path(false), own_path_capacity);
    wchar_t* last_backslash = std::wcsrchr(launcher_directory, L'\\');
    if (last_backslash != nullptr) *last_backslash = L'\0';
    env_set("TORVEL_ONEFILE_DIRECTORY", launcher_directory);
    env_set("TORVEL_ORIGINAL_ARGV0", program_arguments[0]);
}

}  // namespace

std::uint32_t launch_child() {
    publish_child_variables();
    get_child_image_path();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // Passed on as the system returns them, also when a stream has no handle.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    build_child_command_line();

    // A console event that came first has removed the target directory and the
    // system is ending this process: no child is started into that.
    if (!begin_child_launch()) return interrupted_status;
    PROCESS_INFORMATION child{};
    BOOL started = CreateProcessW(child_image_path, child_command_line,
                                  nullptr /* process attributes */, nullptr /* thread attributes */,
                                  TRUE /* inherit handles */, NORMAL_PRIORITY_CLASS,
                                  nullptr /* this environment */,
                                  nullptr /* this current directory */, &startup, &child);
    std::uint32_t launch_error = last_error();
    finish_child_launch(started ? child.hProcess : nullptr);
    if (!started) fatal_launch_failed(launch_error);
    CloseHandle(child.hThread);

    std::uint32_t status = 1;
    if (WaitForSingleObject(child.hProcess, INFINITE) == WAIT_FAILED) {
        // The child may still run: give it the clean-up's bounded wait and
        // termination before anything is deleted, and report it as unreadable.
        shutdown_cleanup_child_step();
    } else {
        DWORD exit_code = 0;
        if (GetExitCodeProcess(child.hProcess, &exit_code)) status = exit_code;
    }
    release_child_process();
    return status;
}
