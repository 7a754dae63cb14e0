#include "launcher/run_sequence.h"

#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cwchar>

#include "base/fatal.h"
#include "base/run_state.h"
#include "cache/cached_run.h"
#include "fs/dead_runs.h"
#include "supervise/launch.h"
#include "supervise/progress.h"
#include "fs/run_token.h"
#include "supervise/stop.h"
#include "fs/tree_removal.h"
#include "launcher/main_library.h"
#include "launcher/program_entry.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "paths/runtime_spec.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"
#include "payload/directories.h"
#include "payload/extraction.h"

namespace {

// The process id a genuine parent publishes, in the one form it writes (no leading zero,
// within 32 bits); other spellings of the same id would name a target directory that no
// parent made.
bool parse_process_id(const wchar_t* text, DWORD* id) {
    std::uint32_t value = 0;
    std::size_t digits = read_process_id(text, &value);
    if (digits == 0 || text[digits] != L'\0') return false;
    *id = value;
    return true;
}

// As large as the own-path cache, so that a path that fits one fits the other.
wchar_t parent_image_path[own_path_capacity];

// The folder under which the run folder is made, as the packer wrote it (--unpack-dir), and
// the run folder's spec made from it. Main thread only.
wchar_t chosen_folder_spec[folder_spec_field_units + 1];
wchar_t chosen_run_folder_spec[folder_spec_field_units + 64];

// The run folder's spec: the run's own name in the chosen folder, or the built-in spec under
// {TEMP}. The spec is checked here again (the packer did), as the expanded path is after it: the
// chosen folder is made if missing and never removed, so it must be a full path of its own.
const wchar_t* choose_run_folder_spec() {
    if (!read_folder_spec(folder_spec::unpack_dir, chosen_folder_spec, folder_spec_field_units + 1))
        return built_in_runtime_spec;
    std::size_t length = std::wcslen(chosen_folder_spec);
    if (folder_spec_refusal(reinterpret_cast<const char16_t*>(chosen_folder_spec), length) !=
        nullptr) {
        fatal_spec_failed(chosen_folder_spec);
    }
    copy_bounded(chosen_run_folder_spec, chosen_folder_spec, folder_spec_field_units + 64);
    // A drive's root ends with its backslash already.
    if (chosen_folder_spec[length - 1] != L'\\')
        append_char_bounded(chosen_run_folder_spec, L'\\', folder_spec_field_units + 64);
    append_bounded(chosen_run_folder_spec, run_folder_name_spec, folder_spec_field_units + 64);
    return chosen_run_folder_spec;
}

}  // namespace

bool detect_child_role() {
    wchar_t* value = env_get("TORVEL_ONEFILE_PARENT");
    DWORD parent_id = 0;
    const bool parsed = value != nullptr && parse_process_id(value, &parent_id);
    std::free(value);
    if (!parsed) return false;
    HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                FALSE /* not inheritable */, parent_id);
    if (parent == nullptr) return false;
    DWORD n = K32GetModuleFileNameExW(parent, nullptr /* main image */, parent_image_path,
                                      own_path_capacity);
    if (n == 0) {
        // Reading another process's module list fails where its memory can't be read
        // (under Wine, while it is being traced); its image name is still known. A
        // genuine child that took the parent role here would start yet another child.
        DWORD size = own_path_capacity;
        n = QueryFullProcessImageNameW(parent, 0 /* Win32 path form */, parent_image_path, &size)
                ? size
                : 0;
    }
    CloseHandle(parent);
    // A name cut short at the buffer's end names no file for certain.
    if (n == 0 || n >= own_path_capacity - 1) return false;
    resolve_final_path(parent_image_path, own_path_capacity);
    shorten_directory_part(parent_image_path, own_path_capacity);
    return std::wcscmp(parent_image_path, own_executable_path(true)) == 0;
}

void prepare_parent_environment() {
    env_unset("TORVEL_ONEFILE_START");
    env_unset("TORVEL_ONEFILE_TIME_US");
    env_unset("TORVEL_ONEFILE_RANDOM");
    // Another run's progress event is none of this run's (supervise/progress.h).
    env_unset("TORVEL_PROGRESS_EVENT");
    char narrow[128];
    wchar_t wide[128];
    std::snprintf(narrow, sizeof narrow, "%ld", static_cast<long>(GetCurrentProcessId()));
    widen_ascii(narrow, wide, 128);
    // Without it, the child would take the parent role and start yet another child.
    if (!env_set("TORVEL_ONEFILE_PARENT", wide)) fatal_parent_variable_failed();
}

namespace {

// The application, once its files are in place: the program as this process's child, or the
// main library in this process.
int run_entry(int argument_count, wchar_t** arguments, bool child) {
    if (entry_is_program()) return static_cast<int>(run_program_without_cleanup());
    return run_main_library(argument_count, arguments, child);
}

// Every file is written, and the clean-up deletes, below this directory: it must be a full
// path with no "." or ".." in it, never one read against the current directory, and the text the
// system makes the folder by (expand_folder_spec), so that the clean-up's long-path form finds
// it. Anything else is refused. A file where the folder it is made in should be is named.
void choose_target_directory() {
    const wchar_t* spec = choose_run_folder_spec();
    if (!expand_folder_spec(target_directory, spec, path_capacity) ||
        !make_full_path(target_directory, path_capacity) ||
        !is_canonical_full_path(target_directory)) {
        fatal_spec_failed(spec == built_in_runtime_spec ? spec : chosen_folder_spec);
    }
    wchar_t folder[path_capacity], in_the_way[path_capacity];
    copy_bounded(folder, target_directory, path_capacity);
    wchar_t* last_backslash = std::wcsrchr(folder, L'\\');  // a canonical full path has one
    last_backslash[last_backslash == folder + 2 && folder[1] == L':' ? 1 : 0] = L'\0';
    if (find_file_in_the_way(folder, in_the_way, path_capacity)) fatal_folder_is_a_file(in_the_way);
}

// The default mode's run folder, made new and private before anything is written: a name that
// is taken (a folder or link that another program put there) is refused and never removed;
// once the folder is this run's own, the stop and the run's end remove it. A missing temporary
// folder is made first, as the user's own folders are, taken as they are.
void make_run_folder() {
    if (!create_private_directory(target_directory)) {
        if (last_error() != ERROR_PATH_NOT_FOUND || !make_missing_parents(target_directory) ||
            !create_private_directory(target_directory)) {
            fatal_target_directory_failed(target_directory, last_error());
        }
    }
    // A folder whose identity could not be read is left to a later start's sweep.
    if (target_directory_made.load()) hold_run_folder(target_directory, target_directory_identity);
}

// The default mode's parent, on the run thread: unpacks into a folder of its own, starts the
// child, waits for it and removes the folder. The stop (supervise/stop.h) watches every step.
int run_default_parent() {
    hold_run_token(target_directory);  // before the folder exists: see fs/run_token.h
    sweep_dead_runs();
    progress_begin();
    open_attached_data();
    enter_unpacking();
    make_run_folder();
    unpack_records(target_directory);
    progress_unpacked();
    if (entry_is_program()) {
        choose_program_as_child();
        progress_close_before_entry();
    }
    std::uint32_t status = launch_child();
    progress_end();
    end_of_run();
    return static_cast<int>(status);
}

// The default mode's child: the application from the folder its parent made.
int run_default_child(int argument_count, wchar_t** arguments) {
    open_attached_data();
    read_entry_record(target_directory);
    // Attached data without a main library: going on would start yet another child.
    if (main_library_path[0] == L'\0') fatal_no_main_library();
    return run_entry(argument_count, arguments, true);
}

}  // namespace

int run_launcher(int argument_count, wchar_t** arguments) {
    program_argument_count = argument_count;
    program_arguments = arguments;
    SetDllDirectoryW(L"");        // the current directory leaves the library search order
    remember_standard_handles();  // before any thread of the launcher can empty them
    register_last_console_handler();
    error_dialog_wanted.store(error_dialog_requested());

    bool child = detect_child_role();
    if (!child) prepare_parent_environment();
    // An executable packed with --cache runs from its cached folder, in this process.
    cached_run cached{};
    if (prepare_cached_run(child, &cached)) {
        copy_bounded(target_directory, cached.folder, path_capacity);
        copy_bounded(main_library_path, cached.main_library, path_capacity);
        return run_entry(cached.argument_count, cached.arguments, child);
    }
    choose_target_directory();
    if (child) return run_default_child(argument_count, arguments);
    start_stop_watch();
    return run_on_run_thread(run_default_parent);
}
