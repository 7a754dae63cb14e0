// The process environment through which parent and child agree. Names are ASCII
// literals; values are UTF-16. Main thread only.
#pragma once

#include <cstddef>

inline constexpr std::size_t env_name_capacity = 40;      // units, terminator included
inline constexpr std::size_t env_value_capacity = 32768;  // units, terminator included

// The variable's value as a new heap copy that the caller owns and frees (std::free), or null
// when the variable is absent, empty, longer than env_value_capacity - 1, or no memory is left.
wchar_t* env_get_wide(const wchar_t* name);
wchar_t* env_get(const char* name);
// Sets or replaces the variable in the process environment and in the copy that the
// launcher's own runtime library (msvcrt, which MinGW-built libraries share) keeps (getenv,
// _wgetenv). True when both took it. Other runtime libraries are told by
// share_environment_with_runtime_libraries.
bool env_set(const char* name, const wchar_t* value);
// Removes the variable from the same places; removing an absent one is silent.
void env_unset(const char* name);

// Tells the other runtime libraries loaded in this process (ucrtbase, msvcr120 ... msvcr90),
// each of which keeps a copy of the environment of its own, of every variable env_set and
// env_unset changed, as the process environment holds it now: once, where the application runs
// in this process (the cached run), just before it is handed over. A library that loads later
// copies the process environment as it is then; the default mode's child inherits the process
// environment and needs none of this. The libraries are found in the system's list of modules
// and told through a reference of their own. True when every one took every change.
bool share_environment_with_runtime_libraries();

// Widens ASCII text one character at a time through the runtime library's
// multibyte-to-wide conversion into out (capacity in units, terminator included).
// A character that doesn't give exactly one wide character, or text that doesn't
// fit, is an abnormal end.
void widen_ascii(const char* text, wchar_t* out, std::size_t capacity);

// Sets TORVEL_ONEFILE_DIRECTORY (the folder of the executable) and TORVEL_ORIGINAL_ARGV0
// (argument 0 as the runtime library split it, program_arguments[0]) for the application:
// the default mode's parent for its child, the cached run for itself. Their results are
// not examined: the application runs without them as it would with any variable missing.
void publish_application_variables();
