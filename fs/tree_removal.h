// Removal of a directory tree that the launcher made: the target directory after the
// child, on a console event, or a dead run's folder. This unit is the depth-first walk; any
// thread; calls are serialised by a lock inside (removal_lock), which guards the walk's state in
// tree_removal.cpp. A removal shares the deletion of each directory's files and links with up
// to three worker threads (fs/deletion_pool.h), which it starts as the work backs up and never
// waits for to start or end; each entry is checked and deleted by fs/entry_deletion.h.
//
// The removal works only on the tree it is given. It holds each folder by a handle, lists it
// through that handle and opens each entry relative to it (never by a path, which a swap of a
// folder for a link would lead elsewhere); it deletes an entry only through a handle that is
// the entry the listing showed (volume and file index) and that the file system names as that
// entry's own place in the tree (its long-path, "\\?\", name), so that a link whose deletion
// the platform would carry out on the link's target (Wine does, for symbolic links) is left
// alone instead; it never enters a link or a junction; and it checks each folder again once
// its entries are deleted, ending the walk when the folder's path no longer leads to it.
#pragma once

#include <windows.h>

#include <cstddef>

#include "base/file_identity.h"
#include "fs/canonical_path.h"
// The place check and the rename by handle are units of their own; the removal's callers use
// them together with it, and reach them through this header.
#include "fs/place_check.h"
#include "fs/rename_by_handle.h"

// What a removal left: nothing (gone); something that may go on a later attempt (in_use: a
// file another process holds open, a scanner's refusal, a deletion still pending); or only
// what no attempt will remove (kept: a link left on purpose, a hard link to a read-only
// file, a name the system can't reach, a root that is not the expected folder). Only
// in_use is worth trying again. missing: the root was not there at all, so nothing was removed;
// for a folder the caller made, something else has taken it away or the path names another place.
enum class removal_result { gone, in_use, kept, missing };

// Removes directory and everything in it, as far as it can in one pass. Files that can't
// be deleted (held open elsewhere) and links that can't be removed as links stay, with the
// directories that hold them; everything else goes. The root must be the folder whose
// identity is expected, checked on the handle the root is opened by: a folder swapped for
// a link (or anything else) meanwhile is left untouched (kept). Does nothing, and returns
// kept, when directory is not a canonical full path, is a file or is itself a link. A
// directory that is not there when the removal begins is missing (not gone: the removal did
// nothing); one that it removed, or that went while it worked, is gone.
removal_result remove_directory_tree(const wchar_t* directory, const file_identity& expected);
