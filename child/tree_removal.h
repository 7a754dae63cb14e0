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
