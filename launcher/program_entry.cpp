#include "launcher/program_entry.h"

#include <windows.h>

#include "base/run_state.h"
#include "supervise/launch.h"
#include "supervise/progress.h"
#include "launcher/run_sequence.h"
#include "paths/environment.h"
#include "paths/own_path.h"

void choose_program_as_child() {
    // launch_child queries the own module's name only while the image path is empty.
    copy_bounded(child_image_path, main_library_path, path_capacity);
}

std::uint32_t run_program_without_cleanup() {
    // This run must never remove the folder it runs from (the parent's, or the cached one),
    // whatever set unpacking_started before: it is cleared before a stop can read it (no
    // handler is registered yet).
    unpacking_started.store(false);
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
    register_stop_handlers();
    choose_program_as_child();
    progress_close_before_entry();
    return launch_child();
}
