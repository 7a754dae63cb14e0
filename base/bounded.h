// The capacities of the launcher's fixed path buffers, the bounded copy and append through
// which every fixed buffer is filled, and the two text tests every layer shares. No state; any
// thread.
#pragma once

#include <cstddef>

// Capacities in UTF-16 units, terminator included: every path buffer, and the
// own-path caches with the buffers that take copies of them.
inline constexpr std::size_t path_capacity = 4096;
inline constexpr std::size_t own_path_capacity = 4097;

// The stack each of the launcher's own threads reserves (STACK_SIZE_PARAM_IS_A_RESERVATION):
// none of them calls deeper than a few frames over fixed buffers of its own.
inline constexpr std::size_t thread_stack_reserve = 64 * 1024;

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

// True when text begins with prefix (exactly, case included).
bool starts_with(const wchar_t* text, const wchar_t* prefix);

// True when the length units at name are "." or "..": a listing's entries for the folder
// itself and its parent, and path components that name no entry of their own.
bool is_dot_name(const wchar_t* name, std::size_t length);
