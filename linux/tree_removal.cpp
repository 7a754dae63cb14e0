#include "linux/tree_removal.h"

#include "linux/oldest_c_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "linux/run_token.h"

int open_folder_as(int base, const char* name, dev_t device, ino_t inode) {
    int folder = openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    struct stat status {};
    if (file_status(folder, &status) != 0 || status.st_dev != device || status.st_ino != inode) {
        close(folder);
        return -1;
    }
    return folder;
}

namespace {

// Empties the folder open as folder, whose descriptor it takes (and closes): one descriptor per
// folder level.
void empty_owned_folder(int folder, dev_t device, const char* kept_name) {
    DIR* listing = fdopendir(folder);
    if (listing == nullptr) {
        close(folder);
        return;
    }
    const int own = dirfd(listing);
    bool removed = true;
    while (removed) {
        removed = false;
        rewinddir(listing);
        while (dirent* entry = readdir(listing)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (kept_name != nullptr && std::strcmp(name, kept_name) == 0) continue;
            struct stat status {};
            if (file_status_at(own, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Anything mounted here belongs to another file system: left as it is.
            if (status.st_dev != device) continue;
            if (S_ISDIR(status.st_mode)) {
                int inner = open_folder_as(own, name, device, status.st_ino);
                if (inner < 0) continue;  // swapped since it was listed: left
                // A folder the application made read-only is emptied all the same: it is the
                // run's. Its result is not examined: a folder that stays full is left.
                fchmod(inner, 0700);
                empty_owned_folder(inner, device, nullptr);
                if (unlinkat(own, name, AT_REMOVEDIR) == 0) removed = true;
            } else if (unlinkat(own, name, 0) == 0) {
                removed = true;
            }
        }
    }
    closedir(listing);
}

}  // namespace

void empty_folder_tree(int folder, dev_t device, const char* kept_name) {
    // A descriptor of the walk's own (the listing takes and closes the one it is given; the
    // caller keeps its own): the folder opened again through itself.
    int own = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own >= 0) empty_owned_folder(own, device, kept_name);
}

bool remove_emptied_folder(int base, const char* name, dev_t device, ino_t inode) {
    struct stat status {};
    if (file_status_at(base, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_dev != device || status.st_ino != inode) {
        return false;
    }
    return unlinkat(base, name, AT_REMOVEDIR) == 0;
}

bool remove_folder_tree(int base, const char* name, dev_t device, ino_t inode) {
    int folder = open_folder_as(base, name, device, inode);
    if (folder < 0) return false;
    fchmod(folder, 0700);  // its result is not examined: a folder that stays full is left
    // The token last: a removal cut off halfway leaves a folder that a later start can still
    // prove dead and finish (linux/dead_runs.h).
    empty_folder_tree(folder, device, run_token_name);
    empty_folder_tree(folder, device, nullptr);
    close(folder);
    return remove_emptied_folder(base, name, device, inode);
}
