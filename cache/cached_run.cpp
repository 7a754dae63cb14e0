#include "cache/cached_run.h"

#include <windows.h>

#include "base/fatal.h"
#include "base/run_state.h"
#include "cache/cache_folder.h"
#include "cache/old_builds.h"
#include "child/command_line.h"
#include "child/launch.h"
#include "paths/environment.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"

namespace {

wchar_t cache_folder_name[cache_folder_name_capacity];

// The first record's path in the folder that target_directory names.
void name_main_library() {
    open_attached_data();
    unpack_records(launcher_role::child);
    if (main_library_path[0] == L'\0') fatal_no_main_library();
}

}  // namespace

bool prepare_cached_run(bool child, int* argument_count, wchar_t*** arguments) {
    if (!read_cache_folder_name(cache_folder_name, cache_folder_name_capacity)) return false;
    if (child) {
        // A parent in the default mode publishes its folder's random part; a cached
        // parent removed the variable and publishes none.
        wchar_t* random_part = env_get("TORVEL_ONEFILE_RANDOM");
        if (random_part != nullptr) return false;
        // The parent placed and checked the folder; this run only holds it while it runs.
        if (!open_cache_root() || !hold_complete_folder(cache_folder_name)) {
            fatal_spec_failed(L"{CACHE_DIR}\\torvel");
        }
        copy_bounded(target_directory, cache_root(), path_capacity);
        append_char_bounded(target_directory, L'\\', path_capacity);
        append_bounded(target_directory, cache_folder_name, path_capacity);
        name_main_library();
        *argument_count = program_argument_count;
        *arguments = program_arguments;
        return true;
    }
    if (!open_cache_root() || !place_cache_folder(cache_folder_name)) return false;
    sweep_old_builds(cache_folder_name);
    // What the default mode's child receives: the arguments as the system's splitter gives
    // them, behind the module file name, and the two variables the parent publishes.
    publish_child_variables();
    *arguments = child_argument_vector(argument_count);
    name_main_library();
    return true;
}
