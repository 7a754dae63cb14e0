#include "launcher/program_entry.h"

#include <windows.h>

#include "base/run_state.h"
#include "child/launch.h"
#include "launcher/run_sequence.h"

void choose_program_as_child() {
    // launch_child queries the own module's name only while the image path is empty.
    copy_bounded(child_image_path, main_library_path, path_capacity);
}

std::uint32_t run_program_without_cleanup() {
    // The child role reaches here with unpacking_started set by the run sequence, which names
    // the parent's folder: this run must never remove it, so it is cleared before a stop can
    // read it (no handler is registered yet). A cached run never set it.
    unpacking_started.store(false);
    register_stop_handlers();
    choose_program_as_child();
    return launch_child();
}
