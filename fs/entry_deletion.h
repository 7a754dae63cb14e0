// The check and deletion of one entry of a tree being removed, shared by the walking thread
// (fs/tree_removal.cpp) and the deletion pool's workers (fs/deletion_pool.h). No state of its
// own: every call works on the removal_pass it is given and on the path and name buffers of
// the calling thread, which no other thread reads or writes.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>

#include "base/file_identity.h"

// A tree's entries are named by their "\\?\" paths, which bypass the 260-unit limit and any
// rewriting: the longest path the system takes. Each thread's name buffers
// (entry_name_buffer, base/file_identity.h) are its own.
inline constexpr std::size_t removal_path_capacity = long_path_capacity;

// One removal's pass. The root's part is written by the walking thread before the walk starts
// and only read while it runs; what the pass left is written by the walking thread and the
// workers alike (atomics). Owned by the removal (fs/tree_removal.cpp), under its lock.
struct removal_pass {
    // The tree's root: the identity it must have, its path on its volume as the file system
    // names it, and the length of its "\\?\" path (the start of every entry's relative part).
    file_identity root_identity;
    wchar_t root_name[removal_path_capacity];
    std::size_t root_name_length;
    std::size_t root_path_length;
    // What the pass left: an entry that a later attempt may remove (held open, refused for
    // now), or one that no attempt will (see removal_result).
    std::atomic<bool> left_in_use;
    std::atomic<bool> left_kept;
    // A folder that was no longer at its place when checked again (swapped meanwhile): the walk
    // deletes nothing more and leaves the rest.
    std::atomic<bool> walk_disturbed;
};

// The errors after which an entry may still go later: another process holds it open, or a
// scanner or indexer refuses access for a moment.
bool may_go_later(DWORD error);

// True when the entry that handle refers to is the one its folder's listing showed: the same
// file index (listed) on the root's volume, and named by the file system exactly as the walk
// reached it, the root's path on its volume followed by the same components (path is the
// entry's "\\?\" path, name a buffer of the calling thread). The entry was opened relative to
// its folder's handle, so it is that folder's own entry of that name whatever the folder's path
// leads to meanwhile; the identity ties it to the listing (a swap of the entry itself between
// the listing and the open fails it), and the name keeps out what Wine opens through a Unix
// link inside the tree (its target, whose identity the listing may report as the link's, and
// which Wine would delete: only the name shows where it is). *information gets the handle's
// attributes and link count.
bool is_listed_entry(const removal_pass& pass, HANDLE entry, const wchar_t* path, ULONGLONG listed,
                     BY_HANDLE_FILE_INFORMATION* information, entry_name_buffer& name);

// Marks the entry for deletion through its handle, whose identity was checked, and closes it
// (see entry_deletion.cpp for the read-only case); what stays is noted in pass.
void delete_entry(removal_pass& pass, HANDLE entry, const BY_HANDLE_FILE_INFORMATION& information);

// Notes in pass why an entry could not be opened (error) given its listed attributes.
void note_unopened(removal_pass& pass, DWORD error, DWORD attributes);

// The folder whose path is path and whose identity is identity: its path still leads to it.
bool folder_still_at(const wchar_t* path, const file_identity& identity);

// The entry named name in the folder held by folder (of identity folder_identity; its path is
// path[0..directory_length), the entry's own follows it in path; attributes from the listing),
// opened relative to that handle and deleted when it is the entry the listing showed
// (is_listed_entry); left alone otherwise (kept). Where the system deletes by path (Wine), the
// folder is checked again after each deletion: a folder seen swapped ends the walk, so that a
// swapper that won that moment once wins it no more. path and name_buffer are the calling
// thread's own: path[directory_length] is written and put back.
void delete_checked_entry(removal_pass& pass, HANDLE folder, const file_identity& folder_identity,
                          wchar_t* path, std::size_t directory_length, const wchar_t* name,
                          DWORD attributes, ULONGLONG listed, entry_name_buffer& name_buffer);
