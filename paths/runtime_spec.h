// Runtime specs: path templates of literal text and {TOKEN}s, expanded when the
// program runs. Tokens whose value parent and child must share ({PID}, {RANDOM},
// {TIME_US}, {TIME}) come from environment variables when present, and are computed
// and published otherwise. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/random_token.h"

inline constexpr std::size_t spec_token_capacity = 1024;  // units, terminator included

// Reading back what {PID} and {RANDOM} write, for names made from them:
// - the canonical decimal form of a process id at the start of text: digits only, no
//   leading zero, within 32 bits (also how the parent publishes its id). Returns how
//   many digits it read and sets *id; 0 when text does not start with that form.
std::size_t read_process_id(const wchar_t* text, std::uint32_t* id);
// - true when text starts with random_token_length characters of the random alphabet.
bool starts_with_random_token(const wchar_t* text);

// The target directory's template, and the run folder's own name in it, also made inside a
// folder the developer chose (--unpack-dir).
inline constexpr const wchar_t* built_in_runtime_spec = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
inline constexpr const wchar_t* run_folder_name_spec = L"onefile_{PID}_{TIME_US}_{RANDOM}";

// Expands spec into output (capacity in units, terminator included). True when the
// whole spec was expanded; false for an unknown token, a literal that doesn't fit,
// a shell folder or temporary folder the system can't give, or a failed inner
// expansion; output then holds what was expanded so far. A token value that
// doesn't fit, a missing argument 0 or a {PID} variable that is not all digits is
// an abnormal end.
bool expand_runtime_spec(wchar_t* output, const wchar_t* spec, std::size_t capacity);

// A folder spec (--unpack-dir, --cache-dir; payload/attached_data_format.h), or the built-in
// spec, expanded as expand_runtime_spec expands it, except that the program tokens name the
// executable, not argument 0 as typed: {PROGRAM_DIR} is its module file name's folder and
// {PROGRAM_BASE} its file name without a final ".exe" ("{TEMP}\\{PROGRAM_BASE}" is a folder of
// its own in {TEMP}, whatever the user typed). False as for expand_runtime_spec. The caller
// makes the folder's whole path full (make_full_path) before it uses it.
bool expand_folder_spec(wchar_t* output, const wchar_t* spec, std::size_t capacity);

// In place: path made full by GetFullPathNameW, the text the system makes a folder by, without
// final backslashes (a drive's root keeps its own). False when it does not fit in capacity or
// path_capacity units, or when a part of the result still ends with a dot or a space: the system
// drops them when it makes the folder, and a removal by the long-path form ("\\?\\") would
// look for the name as written and find nothing.
bool make_full_path(wchar_t* path, std::size_t capacity);

// True when something on the way to folder is a file, not a folder: the folder itself, or where
// it is missing the first part above it that is there; that part into part (capacity units).
// A path check for a report's sake only: a folder is made by what the system says then.
bool find_file_in_the_way(const wchar_t* folder, wchar_t* part, std::size_t capacity);

// Appends the shell folder csidl to the text in buffer; false when the system can't
// give it (buffer unchanged). A folder that doesn't fit is an abnormal end.
bool append_shell_folder(wchar_t* buffer, int csidl, std::size_t capacity);

// The {TIME_US} value of a file time (100 ns units since 1601): the microseconds
// within its second, six digits with leading zeros, into out (7 units).
void time_us_from_file_time(std::int64_t file_time, wchar_t* out);

// Eleven base64url characters of eight bytes from a cryptographic generator, so that no
// other program can foresee a run's folder name: the processor's (draw_from_processor),
// else the system's (draw_from_system). The result is a static buffer, overwritten by the
// next call. When neither gives anything the run ends with fatal_random_failed.
const wchar_t* make_random_token();

// True when the processor has a random number generator (RDRAND).
bool processor_has_generator();

// count bytes from the processor's generator (RDRAND: a cryptographic generator seeded
// from the processor's own noise source), which needs no library. A default start that
// loaded advapi32 for the system's generator paid for the load (BENCHMARKS.md, "Libraries in
// a start"), and a Ctrl+C that came while that load ran the runtime library's start-up could
// leave the process hanging under Wine (the system's default handler waits for the loader's lock,
// which the start-up held while it waited for the console's). False, with what was drawn
// left unused, when the processor has none or it fails (no value after ten tries, or every
// bit the same).
bool draw_from_processor(unsigned char* bytes, unsigned long count);

// count bytes from the system's cryptographic generator (RtlGenRandom, from advapi32,
// loaded on first use); false when it can't be had.
bool draw_from_system(unsigned char* bytes, unsigned long count);
