#include "payload/directories.h"

#include <windows.h>

#include <cwchar>

#include "base/bounded.h"
#include "base/fatal.h"
#include "base/file_identity.h"
#include "base/run_state.h"
#include "paths/runtime_spec.h"

namespace {

wchar_t* directory_cache[directory_cache_capacity];
std::size_t directory_cache_count = 0;

// The path being made, cut at the levels still to make, and the cut positions.
// Kept out of the stack: a 1023-unit name can imply about 500 missing levels.
wchar_t parents_work[path_capacity];
std::size_t parents_cuts[path_capacity];

// A directory that isn't remembered (the cache is full, or no memory for the copy)
// is only asked of the system again the next time: the cache saves calls, it decides
// nothing.
void remember_directory(const wchar_t* path) {
    if (directory_cache_count >= directory_cache_capacity) return;
    wchar_t* copy = _wcsdup(path);
    if (copy != nullptr) directory_cache[directory_cache_count++] = copy;
}

void seed_directory_cache() {
    wchar_t home[path_capacity];
    if (!expand_runtime_spec(home, L"{HOME}", path_capacity)) fatal_spec_failed(L"{HOME}");
    remember_directory(home);
}

// The target directory, made a moment ago by this run: its identity is what the clean-up
// removes (base/run_state.h). A folder whose identity can't be read gets none, and the
// clean-up leaves it to a later start's sweep.
void remember_target_directory(const wchar_t* path) {
    if (target_directory_made.load() || std::wcscmp(path, target_directory) != 0) return;
    HANDLE made = open_as_itself(path, FILE_READ_ATTRIBUTES);
    if (made == INVALID_HANDLE_VALUE) return;
    if (identity_of(made, &target_directory_identity)) target_directory_made.store(true);
    CloseHandle(made);
}

// The last backslash past the first unit, or 0 when there is none.
std::size_t last_separator(const wchar_t* path) {
    for (std::size_t i = std::wcslen(path); i > 1; --i) {
        if (path[i - 1] == L'\\') return i - 1;
    }
    return 0;
}

}  // namespace

bool create_directory(const wchar_t* path) {
    if (directory_cache_count == 0) seed_directory_cache();
    for (std::size_t i = 0; i < directory_cache_count; ++i) {
        if (std::wcscmp(directory_cache[i], path) == 0) return true;
    }
    // A bare drive designator ("C:") is where the climb of create_parent_directories
    // ends for a path such as "C:\a\b". CreateDirectoryW would take it as the drive's
    // current directory, not its root; a drive is never made here, so it counts as
    // existing without a call.
    if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') return true;
    bool created = CreateDirectoryW(path, nullptr /* default security */);
    if (created) remember_target_directory(path);
    bool made = created || last_error() == ERROR_ALREADY_EXISTS;
    if (made) remember_directory(path);
    return made;
}

bool create_parent_directories(const wchar_t* file_path) {
    // Climb while a level can't be made, then make the levels on the way down; each
    // level below the topmost missing one gets a second attempt after its parent.
    copy_bounded(parents_work, file_path, path_capacity);
    std::size_t levels = 0;
    bool result = true;
    bool topmost_made = false;
    for (;;) {
        std::size_t cut = last_separator(parents_work);
        if (cut == 0) break;
        parents_work[cut] = L'\0';
        parents_cuts[levels++] = cut;
        if (create_directory(parents_work)) {
            topmost_made = true;
            break;
        }
    }
    std::size_t pending = topmost_made ? levels - 1 : levels;
    for (std::size_t k = pending; k-- > 0;) {
        if (k + 1 < levels) parents_work[parents_cuts[k + 1]] = L'\\';  // back to level k
        result = create_directory(parents_work);
    }
    return result;
}
