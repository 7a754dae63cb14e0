// Removal of a directory tree that the launcher made: the target directory after the
// child, on a console event, or a dead run's folder. Any thread; calls are serialised
// by a lock inside, which guards the work buffers of tree_removal.cpp. A removal shares the
// deletion of each directory's files and links with up to three worker threads of its own,
// which it starts as the work backs up and never waits for to start or end.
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

// True for a full path in one of the forms "X:\dir...", "\\server\share\dir..." or
// the same behind "\\?\" ("\\?\X:\dir...", "\\?\UNC\server\share\dir..."), with at
// least one component below the drive or share, no empty, "." or ".." component and
// no forward slash: the only form of path that a deletion is ever given.
bool is_canonical_full_path(const wchar_t* path);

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

// The one check of an entry's place: true when handle, opened as itself, is the entry
// relative (a name, or names joined by backslashes) in the directory at directory_path,
// whose identity must be directory (the directory is opened again and compared). Checked:
// the handle is no link (no reparse point); the file system names it as the directory's
// own name followed by relative (Wine opens a Unix link as its target, and reports a link
// to a file as that file, identity included: only the name shows where it really is); and
// for a single name, the directory's own entry of that exact name is no link and has the
// handle's identity (a swap between the listing and the open, and a target whose Unix name
// merely reads like this place, fail it). Works at every path length: nothing here asks
// for a final path (Wine's GetFinalPathNameByHandleW fails past about 260 units). Any
// thread; its buffers are guarded by a lock of its own.
bool handle_is_at_place(HANDLE handle, const wchar_t* directory_path,
                        const file_identity& directory, const wchar_t* relative);

// Renames the entry that handle (opened with DELETE) refers to, to new_path (a canonical full
// path on the same volume), without replacing anything: the entry checked is the entry moved,
// whatever its path names by now. Never a bare name (Wine takes it relative to the current
// directory). False when the system refuses or the path does not fit.
bool rename_by_handle(HANDLE handle, const wchar_t* new_path);
