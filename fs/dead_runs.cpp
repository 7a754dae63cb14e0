#include "fs/dead_runs.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "fs/tree_removal.h"
#include "base/bounded.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "paths/runtime_spec.h"

namespace {

constexpr std::size_t target_prefix_length = 8;  // "onefile_"
constexpr std::size_t time_part_length = 6;

wchar_t sweep_pattern[path_capacity];
wchar_t sweep_folder_path[path_capacity];
wchar_t sweep_renamed_path[path_capacity];

// The temporary folder's path, a backslash and name, in buffer; false when it does not fit.
bool join_in_temporary_folder(wchar_t* buffer, std::size_t folder_length, const wchar_t* prefix,
                              const wchar_t* name) {
    std::size_t prefix_length = std::wcslen(prefix), name_length = std::wcslen(name);
    if (folder_length + 1 + prefix_length + name_length + 1 > path_capacity) return false;
    std::wmemcpy(buffer, target_directory, folder_length);
    buffer[folder_length] = L'\\';
    std::wmemcpy(buffer + folder_length + 1, prefix, prefix_length);
    std::wmemcpy(buffer + folder_length + 1 + prefix_length, name, name_length + 1);
    return true;
}

}  // namespace

// Proof that the run whose parent had process_id is over. OpenProcess fails with
// ERROR_INVALID_PARAMETER only when no process has the id; any other failure (no
// access, for one) is doubt. A process that has the id and still runs was created
// before the folder: it is that run's parent, alive.
bool run_is_dead(DWORD process_id, const FILETIME& folder_created) {
    if (process_id == GetCurrentProcessId()) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                                 FALSE /* not inheritable */, process_id);
    if (process == nullptr) return last_error() == ERROR_INVALID_PARAMETER;
    bool dead = false;
    FILETIME created, exited, kernel, user;
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        dead = true;  // ended; its process object is only kept by someone's handle
    } else if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        dead = CompareFileTime(&created, &folder_created) > 0;  // the id was reused
    }
    CloseHandle(process);
    return dead;
}

namespace {

wchar_t temporary_final_path[path_capacity];
std::size_t temporary_final_length = 0;
wchar_t folder_final_path[path_capacity];

// True when the folder at path is a directory in its own place: not a link, whatever
// the listing said (Wine 8 lists a link to a directory as a reparse point, but this does
// not rest on the listing). Wine opens a link's target even when asked for the link
// itself; the target's path then differs.
bool is_own_folder(const wchar_t* path, const wchar_t* name) {
    if (path_on_volume(path, folder_final_path) == 0) return false;
    return std::wcsncmp(folder_final_path, temporary_final_path, temporary_final_length) == 0 &&
           folder_final_path[temporary_final_length] == L'\\' &&
           std::wcscmp(folder_final_path + temporary_final_length + 1, name) == 0;
}

}  // namespace

bool parse_target_directory_name(const wchar_t* name, DWORD* process_id) {
    if (std::wcsncmp(name, L"onefile_", target_prefix_length) != 0) return false;
    const wchar_t* c = name + target_prefix_length;
    std::uint32_t id = 0;
    std::size_t digits = read_process_id(c, &id);
    if (digits == 0 || c[digits] != L'_') return false;
    c += digits + 1;
    for (std::size_t i = 0; i < time_part_length; ++i) {
        if (c[i] < L'0' || c[i] > L'9') return false;
    }
    if (c[time_part_length] != L'_') return false;
    c += time_part_length + 1;
    if (!starts_with_random_token(c) || c[random_token_length] != L'\0') return false;
    *process_id = id;
    return true;
}

void sweep_folders(const wchar_t* pattern, const sweep_limits& limits,
                   swept_folder (*visit)(const WIN32_FIND_DATAW& found)) {
    ULONGLONG start = GetTickCount64();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr /* no filter */, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return;
    int removed = 0, candidates = 0;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            continue;
        }
        swept_folder outcome = visit(found);
        if (outcome != swept_folder::not_a_candidate) ++candidates;
        if (outcome == swept_folder::removed) ++removed;
    } while (removed < limits.removals && candidates < limits.candidates &&
             GetTickCount64() - start < limits.budget_ms && FindNextFileW(search, &found));
    FindClose(search);
}

namespace {

std::size_t sweep_folder_length = 0;  // of the temporary folder's path in target_directory

swept_folder visit_dead_run_folder(const WIN32_FIND_DATAW& found) {
    // A taken-over folder is a dead run's name with the removal prefix in place of
    // "onefile_": it must still have that form.
    const std::size_t removal_prefix_length = std::wcslen(dead_run_removal_prefix);
    bool taken_over =
        std::wcsncmp(found.cFileName, dead_run_removal_prefix, removal_prefix_length) == 0;
    // The search matches without regard to case; the names are exact.
    if (!taken_over && std::wcsncmp(found.cFileName, L"onefile_", target_prefix_length) != 0)
        return swept_folder::not_a_candidate;
    wchar_t run_name[target_prefix_length + MAX_PATH];
    std::wcscpy(run_name, L"onefile_");
    std::wcscpy(run_name + target_prefix_length,
                found.cFileName + (taken_over ? removal_prefix_length : target_prefix_length));
    DWORD process_id = 0;
    if (!parse_target_directory_name(run_name, &process_id)) return swept_folder::not_a_candidate;
    if (!taken_over && !run_is_dead(process_id, found.ftCreationTime)) return swept_folder::left;
    if (!join_in_temporary_folder(sweep_folder_path, sweep_folder_length, L"", found.cFileName) ||
        !is_own_folder(sweep_folder_path, found.cFileName)) {
        return swept_folder::left;
    }
    const wchar_t* removal = sweep_folder_path;
    if (!taken_over) {
        // A folder whose files are in use can't be renamed: it stays. Once renamed, no
        // run can mistake it for its own.
        if (!join_in_temporary_folder(sweep_renamed_path, sweep_folder_length,
                                      dead_run_removal_prefix,
                                      found.cFileName + target_prefix_length) ||
            !MoveFileExW(sweep_folder_path, sweep_renamed_path,
                         0 /* no replacing, same volume */)) {
            return swept_folder::left;
        }
        removal = sweep_renamed_path;
    }
    // Its result is not examined: what stays is taken over by a later sweep.
    remove_directory_tree(removal);
    return swept_folder::removed;
}

}  // namespace

void sweep_dead_runs() {
    const wchar_t* last_backslash = std::wcsrchr(target_directory, L'\\');
    if (last_backslash == nullptr) return;
    sweep_folder_length = static_cast<std::size_t>(last_backslash - target_directory);
    if (!join_in_temporary_folder(sweep_pattern, sweep_folder_length, L"onefile_*", L"")) return;
    std::wmemcpy(sweep_folder_path, target_directory, sweep_folder_length);
    sweep_folder_path[sweep_folder_length] = L'\0';
    // A drive's root (a run folder chosen there, "X:\onefile_...") is opened as "X:\": a bare
    // "X:" names the drive's current directory. Its path on the volume is "\", and its
    // entries' are "\name": it compares as the empty prefix.
    bool drive_root = sweep_folder_length == 2 && sweep_folder_path[1] == L':';
    if (drive_root) {
        sweep_folder_path[2] = L'\\';
        sweep_folder_path[3] = L'\0';
    }
    temporary_final_length = path_on_volume(sweep_folder_path, temporary_final_path);
    if (temporary_final_length == 0) return;
    if (drive_root && temporary_final_length == 1) temporary_final_length = 0;
    sweep_folders(sweep_pattern,
                  {dead_run_removal_limit, dead_run_candidate_limit, dead_run_budget_ms},
                  visit_dead_run_folder);
}
