#include "cache/cached_run.h"

#include <windows.h>

#include <cstdlib>

#include "base/fatal.h"
#include "base/run_state.h"
#include "cache/cache_folder.h"
#include "cache/cache_root.h"
#include "cache/old_builds.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"
#include "supervise/command_line.h"

namespace {

wchar_t cache_folder_name[cache_folder_name_capacity];
wchar_t main_library_name[record_name_capacity];
wchar_t cached_folder[path_capacity];
wchar_t cached_main_library[path_capacity];

// The first record's name into main_library_name, read from the attached data, which is
// closed again, and its path in cached_folder into cached_main_library. Attached data
// without a record, a path that doesn't fit, or a name that would leave the folder ends the
// run as the default mode's child ends it.
void read_main_library_name() {
    open_attached_data();
    bool named = read_record_name(main_library_name);
    close_attached_data();
    if (!named) fatal_no_main_library();
    copy_bounded(cached_main_library, cached_folder, path_capacity);
    append_char_bounded(cached_main_library, L'\\', path_capacity);
    append_bounded(cached_main_library, main_library_name, path_capacity);
    if (!record_name_is_contained(main_library_name)) fatal_open_failed(cached_main_library);
}

// Child role: the parent placed the folder; this run checks and holds it as the parent does.
void prepare_cached_child() {
    if (!open_cache_root()) fatal_spec_failed(cache_root_spec());
    if (!join_in_cache_root(cached_folder, cache_folder_name)) abnormal_end();
    read_main_library_name();
    if (!hold_complete_folder(cache_folder_name, main_library_name))
        fatal_load_failed(ERROR_FILE_NOT_FOUND);
}

// Parent role: false when the cache can't be used this time.
bool prepare_cached_parent() {
    if (!open_cache_root()) return false;
    if (!join_in_cache_root(cached_folder, cache_folder_name)) abnormal_end();
    read_main_library_name();
    if (!place_cache_folder(cache_folder_name, main_library_name, cached_folder)) return false;
    sweep_old_builds(cache_folder_name);
    // What the default mode's child receives: the arguments behind the module file name, split
    // by the rules the default mode's parent splits by (supervise/command_line.h), not by the
    // runtime library's (which may differ on a quoted part inside argument 0), and the two
    // variables the parent publishes. A program as the entry restores argument 0 as typed
    // (launcher/program_entry.cpp).
    publish_application_variables();
    share_environment_with_runtime_libraries();
    program_argument_count =
        split_own_arguments(const_cast<wchar_t*>(own_executable_path(false)), &program_arguments);
    return true;
}

}  // namespace

bool prepare_cached_run(bool child, cached_run* run) {
    if (!read_cache_folder_name(cache_folder_name, cache_folder_name_capacity)) return false;
    if (child) {
        // A parent in the default mode publishes its folder's random part; a cached
        // parent removed the variable and publishes none.
        wchar_t* random_part = env_get("TORVEL_ONEFILE_RANDOM");
        const bool published = random_part != nullptr;
        std::free(random_part);
        if (published) return false;
        prepare_cached_child();
    } else if (!prepare_cached_parent()) {
        return false;
    }
    run->folder = cached_folder;
    run->main_library = cached_main_library;
    run->argument_count = program_argument_count;
    run->arguments = program_arguments;
    return true;
}
