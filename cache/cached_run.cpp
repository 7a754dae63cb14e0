#include "cache/cached_run.h"

#include <windows.h>

#include <cwchar>

#include "base/fatal.h"
#include "base/run_state.h"
#include "cache/cache_folder.h"
#include "cache/old_builds.h"
#include "supervise/command_line.h"
#include "supervise/launch.h"
#include "paths/environment.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"

namespace {

wchar_t cache_folder_name[cache_folder_name_capacity];
wchar_t main_library_name[path_capacity];

// target_directory: the cached folder's path.
void set_target_to_cached_folder() {
    copy_bounded(target_directory, cache_root(), path_capacity);
    append_char_bounded(target_directory, L'\\', path_capacity);
    append_bounded(target_directory, cache_folder_name, path_capacity);
}

// The first record's name, and its path in the folder that target_directory names in
// main_library_path; the reader is closed again.
void name_main_library() {
    main_library_path[0] = L'\0';
    open_attached_data();
    unpack_records(launcher_role::child);
    if (main_library_path[0] == L'\0') fatal_no_main_library();
    close_attached_data();
    copy_bounded(main_library_name, main_library_path + std::wcslen(target_directory) + 1,
                 path_capacity);
}

}  // namespace

bool prepare_cached_run(bool child, int* argument_count, wchar_t*** arguments) {
    if (!read_cache_folder_name(cache_folder_name, cache_folder_name_capacity)) return false;
    if (child) {
        // A parent in the default mode publishes its folder's random part; a cached
        // parent removed the variable and publishes none.
        wchar_t* random_part = env_get("TORVEL_ONEFILE_RANDOM");
        if (random_part != nullptr) return false;
        // The parent placed the folder; this run checks and holds it as the parent does.
        if (!open_cache_root()) fatal_spec_failed(cache_root_spec());
        set_target_to_cached_folder();
        name_main_library();
        if (!hold_complete_folder(cache_folder_name, main_library_name))
            fatal_load_failed(ERROR_FILE_NOT_FOUND);
        *argument_count = program_argument_count;
        *arguments = program_arguments;
        return true;
    }
    if (!open_cache_root()) return false;
    set_target_to_cached_folder();
    name_main_library();
    if (!place_cache_folder(cache_folder_name, main_library_name)) {
        main_library_path[0] = L'\0';  // the default mode forms it again
        return false;
    }
    copy_bounded(main_library_path, target_directory, path_capacity);
    append_char_bounded(main_library_path, L'\\', path_capacity);
    append_bounded(main_library_path, main_library_name, path_capacity);
    sweep_old_builds(cache_folder_name);
    // What the default mode's child receives: the arguments behind the module file name,
    // and the two variables the parent publishes. The runtime library's split is used as it
    // is (the default mode's parent splits with CommandLineToArgvW, from shell32, which a
    // warm start does without; the two agree on every line that quoting can produce).
    publish_child_variables();
    program_arguments[0] = const_cast<wchar_t*>(get_child_image_path());
    *argument_count = program_argument_count;
    *arguments = program_arguments;
    return true;
}
