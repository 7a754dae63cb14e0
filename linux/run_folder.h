// The run's folder: where it is made (the temporary folder, or the next one that allows
// execution), made new and private, filled with the records, and removed by descriptor.
// Main thread only, except where a function says otherwise.
#pragma once

#include <cstddef>

#include "linux/path_capacity.h"

// The folder the run's folder is made in: the folder --unpack-dir names (open_unpack_dir,
// linux/runtime_spec.h); without one, $TMPDIR (a full path), else /tmp; where that file
// system does not allow execution (ST_NOEXEC), $XDG_RUNTIME_DIR, then the user's cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache), each when it is a full path to a folder that allows it.
// None: a fatal report naming TMPDIR. Opens it (run_base_fd) and sets run_base_path.
void choose_run_base();
extern char run_base_path[linux_path_capacity];
// The descriptor choose_run_base opened (kept for the whole run), or -1 before it.
int run_base_descriptor();

// The run's folder name, onefile_<PID>_<TIME_US>_<RANDOM>, from the parent's process id and the
// shared TORVEL_ONEFILE_TIME_US and TORVEL_ONEFILE_RANDOM (computed and published when absent),
// and its full path. False when a published value is not of its form.
bool name_run_folder(long parent_id);
extern char run_folder_name[128];
extern char run_folder_path[linux_path_capacity];

// Parent: makes the run's folder new with mode 0700 (an existing name is a fatal report), takes
// its identity and places the run's liveness token in it (hold_run_token, linux/run_token.h);
// then every record into it (linux/record_files.h). Once stop_requested() holds, returns false
// (the caller cleans up); true when all is written. Record 0's full path goes to
// entry_file_path (linux/record_files.h).
bool unpack_records(bool (*stop_requested)());

// Child: record 0's full path in the run's folder, read from the attached data.
void read_entry_path(char* out);

// Removes the run's folder if this run made it, with the shared removal walk
// (remove_folder_tree, linux/tree_removal.h): its entries walked by descriptor (openat/unlinkat
// with O_NOFOLLOW, never leaving the folder's file system), the folder itself only while it is
// the one made (device and inode). Nothing when no folder was made. Idempotent.
void remove_run_folder();
