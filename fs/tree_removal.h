// Removal of a directory tree that the launcher made: the target directory after the
// child, on a console event, or a dead run's folder. Any thread; calls are serialised
// by a lock inside, which guards the work buffers of tree_removal.cpp.
//
// The removal works only on the tree it is given. It walks it with long-path ("\\?\")
// names, so no path is ever cut short or read relative to the current directory; it
// never enters a link or a junction; and it deletes each entry through a handle that
// the file system has named as that entry's own place in the tree, so that a link
// whose deletion the platform would carry out on the link's target (Wine does, for
// symbolic links) is left alone instead.
#pragma once

#include <windows.h>

#include <cstddef>

// True for a full path in one of the forms "X:\dir...", "\\server\share\dir..." or
// the same behind "\\?\" ("\\?\X:\dir...", "\\?\UNC\server\share\dir..."), with at
// least one component below the drive or share, no empty, "." or ".." component and
// no forward slash: the only form of path that a deletion is ever given.
bool is_canonical_full_path(const wchar_t* path);

// Removes directory and everything in it, as far as it can in one pass, and returns
// true when directory no longer exists. Files that can't be deleted (held open
// elsewhere) and links that can't be removed as links stay, with the directories that
// hold them; everything else goes. Does nothing, and returns false, when directory is
// not a canonical full path, is a file, or is itself a link.
bool remove_directory_tree(const wchar_t* directory);

// The path on its volume ("\dir\...", with no drive or volume name) of what path names,
// opened as itself (not through a link at its last component, where the platform can),
// into out (path_capacity units). Returns its length, or 0 when it can't be opened, is a
// link, or does not fit. A final path with the volume's DOS name would cost, under Wine, a
// call to its mount manager, another process, each time (about 2 ms); this costs none.
// Comparing such paths leaves one case open, a link to the same path on another volume, as
// the removal's own check does. Any thread; no shared buffers.
std::size_t path_on_volume(const wchar_t* path, wchar_t* out);

// The same for what an open handle refers to: 0 when it is a link or the path does not fit.
std::size_t path_on_volume_of(HANDLE handle, wchar_t* out);
