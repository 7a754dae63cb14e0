#include "fs/dead_runs.h"

#include <psapi.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "fs/run_token.h"
#include "fs/tree_removal.h"
#include "base/bounded.h"
#include "base/fatal.h"
#include "base/file_identity.h"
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
// before the folder: it is that run's parent, alive. The own process is no exception: its id
// may be a dead run's too (Wine numbers the first process of every session 32, so a session's
// first start meets the folders the last session's first process left), and it is told apart
// by its start time like any other: a folder made before this process started is not its own.
bool run_is_dead(DWORD process_id, const FILETIME& folder_created) {
    HANDLE process = process_id == GetCurrentProcessId()
                         ? GetCurrentProcess()  // a pseudo handle: closing it does nothing
                         : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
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

bool run_is_over(const wchar_t* folder_name, DWORD process_id, const FILETIME& folder_created) {
    return !run_token_alive(folder_name) && run_is_dead(process_id, folder_created);
}

namespace {

// The processes of the machine, and one's program file, for process_runs_from.
DWORD process_ids[4096];
wchar_t image_path[path_capacity];

// True when path has a component equal to name, without regard to case, that is not its last.
bool has_folder_named(const wchar_t* path, const wchar_t* name) {
    const int name_length = static_cast<int>(std::wcslen(name));
    for (const wchar_t* c = path; *c != L'\0'; ++c) {
        if (*c != L'\\') continue;
        const wchar_t* component = c + 1;
        if (std::wcslen(component) > static_cast<std::size_t>(name_length) &&
            component[name_length] == L'\\' &&
            CompareStringOrdinal(component, name_length, name, name_length,
                                 TRUE /* ignore case */) == CSTR_EQUAL) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The processes that a run leaves running (an application that starts itself again, a
// program's background processes started with "exec ... &") outlive its parent, its token
// and its job (the application's processes leave the job: supervise/launch.h), and still run
// from its folder. What is observable of them: the program file each process runs, which the
// system names by the path it was started from (QueryFullProcessImageNameW; Windows also
// refuses to rename a folder that holds a running program, Wine does not). The folder's own
// name is looked for among that path's folders, not its whole path: the parent folder may be
// spelled otherwise (a short name, another case), and a run folder's name is unique (its
// random part); a folder of another place with the same name only keeps this one a while
// longer. Only a process of another user, which can't be opened, is passed over: it can't
// run from a folder that only this user may enter. Processes that run a program from
// elsewhere with the folder as their current directory, or a library from it, are not seen
// here; the run's token is inherited by the processes started with handles inherited, which
// covers most of those (fs/run_token.h).
bool process_runs_from(const wchar_t* folder_name) {
    DWORD bytes = 0;
    if (!K32EnumProcesses(process_ids, sizeof process_ids, &bytes) || bytes >= sizeof process_ids) {
        return true;  // no list, or perhaps not all of it: doubt
    }
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE /* not inheritable */,
                                     process_ids[i]);
        if (process == nullptr) continue;  // ended meanwhile, or another user's
        DWORD size = path_capacity;
        bool named = QueryFullProcessImageNameW(process, 0 /* Win32 form */, image_path, &size);
        CloseHandle(process);
        if (!named) continue;  // a process that has no program file (the system's own)
        if (has_folder_named(image_path, folder_name)) return true;
    }
    return false;
}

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
wchar_t temporary_folder[path_capacity];
file_identity temporary_identity;

// The folder at sweep_folder_path (named name in the temporary folder), opened as itself
// with delete access and checked to be that entry of the temporary folder, by identity:
// INVALID_HANDLE_VALUE when it is not (a link, a swap, gone) or can't be opened (in use).
HANDLE open_placed_folder(const wchar_t* name, file_identity* identity) {
    HANDLE folder = open_as_itself(sweep_folder_path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    if (folder == INVALID_HANDLE_VALUE) return folder;
    if (!identity_of(folder, identity) ||
        !handle_is_at_place(folder, temporary_folder, temporary_identity, name)) {
        CloseHandle(folder);
        return INVALID_HANDLE_VALUE;
    }
    return folder;
}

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
    // The same proof for a taken-over folder: its name is the run's, and a sweep takes over
    // only dead runs' folders, but a name proves nothing.
    if (!run_is_over(run_name, process_id, found.ftCreationTime) || process_runs_from(run_name) ||
        (taken_over && process_runs_from(found.cFileName))) {
        return swept_folder::left;
    }
    if (!join_in_temporary_folder(sweep_folder_path, sweep_folder_length, L"", found.cFileName))
        return swept_folder::left;
    file_identity identity;
    HANDLE folder = open_placed_folder(found.cFileName, &identity);
    if (folder == INVALID_HANDLE_VALUE) return swept_folder::left;
    const wchar_t* removal = sweep_folder_path;
    if (!taken_over) {
        // Renamed through the handle just checked, so the folder moved is the folder
        // checked. A folder whose files are in use can't be renamed: it stays. Once
        // renamed, no run can mistake it for its own.
        if (!join_in_temporary_folder(sweep_renamed_path, sweep_folder_length,
                                      dead_run_removal_prefix,
                                      found.cFileName + target_prefix_length) ||
            !rename_by_handle(folder, sweep_renamed_path)) {
            CloseHandle(folder);
            return swept_folder::left;
        }
        removal = sweep_renamed_path;
    }
    CloseHandle(folder);  // a handle that may delete would keep the removal from opening it
    if (remove_directory_tree(removal, identity) == removal_result::kept) {
        // Something in it no attempt will remove (a link left on purpose, a name the system
        // can't reach): renamed out of the sweep's way, so that later starts don't walk it
        // again. A folder swapped meanwhile fails the identity and stays as it is.
        folder = open_as_itself(removal, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
        file_identity now;
        if (folder != INVALID_HANDLE_VALUE) {
            // Its result is not examined: a folder that stays is walked again later.
            if (identity_of(folder, &now) && same_file(now, identity) &&
                join_in_temporary_folder(sweep_renamed_path, sweep_folder_length,
                                         dead_run_kept_prefix, run_name + target_prefix_length)) {
                rename_by_handle(folder, sweep_renamed_path);
            }
            CloseHandle(folder);
        }
    }
    return swept_folder::removed;
}

}  // namespace

void sweep_dead_runs() {
    const wchar_t* last_backslash = std::wcsrchr(target_directory, L'\\');
    if (last_backslash == nullptr) return;
    sweep_folder_length = static_cast<std::size_t>(last_backslash - target_directory);
    if (!join_in_temporary_folder(sweep_pattern, sweep_folder_length, L"onefile_*", L"")) return;
    std::wmemcpy(temporary_folder, target_directory, sweep_folder_length);
    temporary_folder[sweep_folder_length] = L'\0';
    // A drive's root (a run folder chosen there, "X:\onefile_...") is opened as "X:\": a bare
    // "X:" names the drive's current directory.
    if (sweep_folder_length == 2 && temporary_folder[1] == L':') {
        temporary_folder[2] = L'\\';
        temporary_folder[3] = L'\0';
    }
    HANDLE temporary = open_as_itself(temporary_folder, FILE_READ_ATTRIBUTES);
    if (temporary == INVALID_HANDLE_VALUE) return;
    bool known = identity_of(temporary, &temporary_identity);
    CloseHandle(temporary);
    if (!known) return;
    sweep_folders(sweep_pattern,
                  {dead_run_removal_limit, dead_run_candidate_limit, dead_run_budget_ms},
                  visit_dead_run_folder);
}
