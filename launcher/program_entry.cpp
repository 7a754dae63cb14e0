#include "launcher/program_entry.h"

#include <windows.h>

#include "base/run_state.h"
#include "supervise/launch.h"
#include "supervise/progress.h"
#include "supervise/stop.h"
#include "paths/environment.h"
#include "paths/own_path.h"

void choose_program_as_child() {
    // launch_child queries the own module's name only while the image path is empty.
    copy_bounded(child_image_path, main_library_path, path_capacity);
    child_is_program();
}

namespace {

// The run thread's part: the program as the child, watched by the stop, which removes nothing
// here (this run holds no folder).
int start_program_and_wait() {
    choose_program_as_child();
    progress_close_before_entry();
    std::uint32_t status = launch_child();
    end_of_run();
    return static_cast<int>(status);
}

}  // namespace

std::uint32_t run_program_without_cleanup() {
    // This run never removes the folder it runs from (the parent's, or the cached one): it
    // holds none (supervise/stop.h).
    // The cached run made argument 0 the own module's name (own_executable_path); launch_child
    // publishes argument 0 as TORVEL_ORIGINAL_ARGV0 again, so it gets back what the user
    // typed, which that run published already.
    if (program_arguments[0] == own_executable_path(false)) {
        // A copy of its own, kept until the process ends; an empty argument 0 was typed as
        // one (the variable is then absent).
        wchar_t* typed = env_get("TORVEL_ORIGINAL_ARGV0");
        static wchar_t empty_argument[1] = {L'\0'};
        program_arguments[0] = typed != nullptr ? typed : empty_argument;
    }
    start_stop_watch();
    return static_cast<std::uint32_t>(run_on_run_thread(start_program_and_wait));
}
