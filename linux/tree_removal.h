// The removal walk, one for every folder the Linux launcher removes: the run's own folder at its
// clean-up, the folders of dead runs that a later start sweeps (linux/dead_runs.h), and the
// cache's folders. A folder is held by its descriptor and everything below it is reached
// relative to the descriptor of its own folder (openat/unlinkat), never by a path from outside;
// links are removed as links, never followed (O_NOFOLLOW); nothing on another file system is
// entered (each entry's device is compared with the root's); a folder is entered only when the
// descriptor opened is the entry the listing showed (device and inode).
// Main thread; no state of its own. The walk holds one descriptor per folder level (the parent
// raises its descriptor limit first: raise_descriptor_limit, linux/supervise.h).
#pragma once

#include <sys/types.h>

// Opens the entry name of the folder open as base as a folder, never through a link: its
// descriptor (close-on-exec) when it is the folder with device and inode, else -1.
int open_folder_as(int base, const char* name, dev_t device, ino_t inode);

// Empties the folder open as folder (the descriptor stays the caller's, open): every entry on
// device, by its name relative to the folder that holds it; folders below are made writable for
// their owner (a folder the application made read-only is emptied all the same) and removed once
// empty. kept_name: an entry directly in folder that is left (nullptr: none; the sweep keeps a
// dead run's token until the rest is gone). What can't be removed (another file system mounted
// below, a file the system refuses) stays, and the folders above it. A pass that removed
// something is followed by another, since a listing may miss entries removed while it is read.
void empty_folder_tree(int folder, dev_t device, const char* kept_name);

// Removes the emptied folder name from base while the entry there is still the folder with
// device and inode; true when it is gone. The removal itself (unlinkat with AT_REMOVEDIR) goes by
// name, as the system has no other: the identity is read just before it, and a folder swapped in
// within that instant would be removed only if it were empty.
bool remove_emptied_folder(int base, const char* name, dev_t device, ino_t inode);

// The whole removal of the folder name in base, only while it is the folder with device and
// inode (a link or another folder at the name is left): made writable for its owner, emptied
// (empty_folder_tree) with its liveness token (linux/run_token.h) last, so that a removal cut
// off halfway (the process killed) leaves a folder a later start proves dead and finishes, then
// removed itself (remove_emptied_folder). True when it is gone.
bool remove_folder_tree(int base, const char* name, dev_t device, ino_t inode);
