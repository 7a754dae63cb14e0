// The processes a running process started, opened by handle, for tests that watch or end
// a launcher's child. Header-only, so that the small helper programs can use it too.
//
// A parent id alone does not name a child: ids are reused at once (under Wine within a
// few runs), so a process left from an earlier run whose parent had the id the launcher
// has now also names the launcher as its parent. While the parent lives its id is its
// own, so a process naming it that was created after it is its child; nothing else is
// opened, so no test ends a process it did not start.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <vector>

inline std::uint64_t process_creation_time(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Handles (with access) to the children of the running process parent_id, oldest first
// as the system lists them; empty when the parent has ended. The caller closes them.
inline std::vector<HANDLE> open_children_of(DWORD parent_id, DWORD access) {
    std::vector<HANDLE> children;
    HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent_id);
    if (parent == nullptr) return children;
    std::uint64_t parent_created = process_creation_time(parent);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ParentProcessID != parent_id || entry.th32ProcessID == parent_id) {
                continue;
            }
            HANDLE child =
                OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
            if (child == nullptr) continue;  // ended meanwhile
            if (process_creation_time(child) >= parent_created) {
                children.push_back(child);
            } else {
                CloseHandle(child);
            }
        }
        CloseHandle(snapshot);
    }
    // Checked last: had the parent ended during the listing, its id could name another
    // process's children by now.
    DWORD parent_code = 0;
    bool parent_alive = GetExitCodeProcess(parent, &parent_code) && parent_code == STILL_ACTIVE;
    CloseHandle(parent);
    if (!parent_alive) {
        for (HANDLE child : children) CloseHandle(child);
        children.clear();
    }
    return children;
}
