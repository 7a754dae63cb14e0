#include "cache/old_builds.h"

#include <cstdint>
#include <cwchar>

#include "base/bounded.h"
#include "base/file_identity.h"
#include "base/run_state.h"
#include "cache/cache_folder.h"
#include "cache/cache_index.h"
#include "cache/cache_root.h"
#include "fs/dead_runs.h"
#include "fs/tree_removal.h"
#include "paths/runtime_spec.h"
#include "payload/attached_data_format.h"

namespace {

wchar_t sweep_pattern[path_capacity];
wchar_t candidate_path[path_capacity];
wchar_t renamed_path[path_capacity];

bool is_hex_digit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

// The length of "<name>-" in own_folder_name.
std::size_t application_prefix_length(const wchar_t* own_folder_name) {
    return std::wcslen(own_folder_name) - cache_id_text_length;
}

// After the id: a marker, a process id (no leading zero, 32 bits), '-', a {RANDOM} token.
bool parse_run_part(const wchar_t* rest, DWORD* process_id) {
    std::size_t marker = 0;
    if (std::wcsncmp(rest, cache_work_marker, std::wcslen(cache_work_marker)) == 0) {
        marker = std::wcslen(cache_work_marker);
    } else if (std::wcsncmp(rest, cache_set_aside_marker, std::wcslen(cache_set_aside_marker)) ==
               0) {
        marker = std::wcslen(cache_set_aside_marker);
    } else {
        return false;
    }
    const wchar_t* c = rest + marker;
    std::uint32_t id = 0;
    std::size_t digits = read_process_id(c, &id);
    if (digits == 0 || c[digits] != L'-') return false;
    c += digits + 1;
    if (!starts_with_random_token(c) || c[random_token_length] != L'\0') return false;
    *process_id = id;
    return true;
}

}  // namespace

bool is_other_build_folder(const wchar_t* name, const wchar_t* own_folder_name) {
    std::size_t prefix = application_prefix_length(own_folder_name);
    if (std::wcsncmp(name, own_folder_name, prefix) != 0) return false;
    const wchar_t* id = name + prefix;
    for (std::size_t i = 0; i < cache_id_text_length; ++i) {
        if (!is_hex_digit(id[i])) return false;
    }
    return id[cache_id_text_length] == L'\0' && std::wcscmp(id, own_folder_name + prefix) != 0;
}

namespace {

const wchar_t* sweep_own_folder_name = nullptr;  // during sweep_old_builds

swept_folder visit_old_build_folder(const WIN32_FIND_DATAW& found) {
    const wchar_t* own_folder_name = sweep_own_folder_name;
    std::size_t prefix = application_prefix_length(own_folder_name);
    const wchar_t* name = found.cFileName;
    // The search matches without regard to case; the names are exact.
    if (std::wcsncmp(name, own_folder_name, prefix) != 0) return swept_folder::not_a_candidate;
    bool other_build = is_other_build_folder(name, own_folder_name);
    DWORD process_id = 0;
    bool run_folder = false;
    if (!other_build) {
        const wchar_t* id = name + prefix;
        std::size_t i = 0;
        while (i < cache_id_text_length && is_hex_digit(id[i])) ++i;
        run_folder = i == cache_id_text_length && parse_run_part(id + i, &process_id);
    }
    if (!other_build && !run_folder) return swept_folder::not_a_candidate;
    // A dead run's folder: nobody else uses its name. Its run must be over (its token gone,
    // its process id proving nothing else) before the folder is even opened.
    if (run_folder && !run_is_over(name, process_id, found.ftCreationTime))
        return swept_folder::left;
    file_identity identity;
    HANDLE folder = open_in_root(name, DELETE | FILE_TRAVERSE | SYNCHRONIZE, &identity);
    if (folder == INVALID_HANDLE_VALUE) return swept_folder::left;
    if (!join_in_cache_root(candidate_path, name)) {
        CloseHandle(folder);
        return swept_folder::left;
    }
    if (run_folder) {
        CloseHandle(folder);  // a handle that may delete would keep the removal from opening it
        remove_directory_tree(candidate_path, identity);  // what stays is tried again later
        return swept_folder::removed;
    }
    // Another build: in use when any run holds its index (the index opened relative to the
    // handle checked, so that it is this folder's whatever its path leads to); a folder whose files
    // are in use can't be renamed on Windows either. Only the same product's: another executable
    // elsewhere with the same cache name keeps its folder. Renamed through the handle
    // checked; once renamed it carries this run's id and token, so only this run removes it,
    // or a later start once this run is over.
    bool set_aside = folder_made_here(folder) && folder_is_unused(folder) &&
                     !process_runs_from(name) &&
                     join_run_folder(renamed_path, name, cache_set_aside_marker) &&
                     rename_by_handle(folder, renamed_path);
    CloseHandle(folder);
    if (!set_aside) return swept_folder::left;
    remove_directory_tree(renamed_path, identity);  // what stays is removed by a later start
    return swept_folder::removed;
}

}  // namespace

void sweep_old_builds(const wchar_t* own_folder_name) {
    std::size_t prefix = application_prefix_length(own_folder_name);
    wchar_t application_pattern[cache_folder_name_capacity];
    std::wmemcpy(application_pattern, own_folder_name, prefix);
    application_pattern[prefix] = L'*';
    application_pattern[prefix + 1] = L'\0';
    if (!join_in_cache_root(sweep_pattern, application_pattern)) return;
    sweep_own_folder_name = own_folder_name;
    sweep_folders(sweep_pattern,
                  {old_build_removal_limit, old_build_candidate_limit, old_build_budget_ms},
                  visit_old_build_folder);
}
