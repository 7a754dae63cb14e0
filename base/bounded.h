// The capacities of the launcher's fixed path buffers, and the bounded copy and
// append through which every fixed buffer is filled. No state; any thread.
#pragma once

#include <cstddef>

// Capacities in UTF-16 units, terminator included: every path buffer, and the
// own-path caches with the buffers that take copies of them.
inline constexpr std::size_t path_capacity = 4096;
inline constexpr std::size_t own_path_capacity = 4097;

// Copies source and its terminator into destination, or ends the run abnormally
// when it doesn't fit in capacity units.
void copy_bounded(wchar_t* destination, const wchar_t* source, std::size_t capacity);
// Appends source to the terminated text in destination under the same rule.
void append_bounded(wchar_t* destination, const wchar_t* source, std::size_t capacity);
// Appends one character under the same rule.
void append_char_bounded(wchar_t* destination, wchar_t character, std::size_t capacity);

// Joins the parts into out (path_capacity units); false when they don't fit (out then holds
// nothing usable). For paths that may legitimately be too long, where the caller goes on
// without them.
bool join_path(wchar_t* out, const wchar_t* first, const wchar_t* second,
               const wchar_t* third = L"", const wchar_t* fourth = L"");
