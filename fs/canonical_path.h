// Path canonicalisation for the removal and the rename: the one form of full path a deletion
// or a rename is ever given, and its "\\?\" form, which bypasses the 260-unit limit and any
// rewriting. No state; any thread.
#pragma once

#include <cstddef>

// True for a full path in one of the forms "X:\dir...", "\\server\share\dir..." or
// the same behind "\\?\" ("\\?\X:\dir...", "\\?\UNC\server\share\dir..."), with at
// least one component below the drive or share, no empty, "." or ".." component and
// no forward slash: the only form of path that a deletion is ever given.
bool is_canonical_full_path(const wchar_t* path);

// out = directory (canonical) in "\\?\" form: only the prefix changes, "X:\..." ->
// "\\?\X:\...", "\\server\..." -> "\\?\UNC\server\...". False when it doesn't fit in capacity
// units, terminator included.
bool set_long_path(const wchar_t* directory, wchar_t* out, std::size_t capacity);
