// Fatal reports: each ends the process (exit status 2, or an abnormal end, base/abnormal_end.h),
// except report_system_error and last_error. Reports are raised on the main thread only.
#pragma once

#include <cstdint>

// The abnormal end is a unit of its own, below the reports (the bounded copy ends with it).
#include "base/abnormal_end.h"

// The message and a newline on standard output, then exit status 2.
[[noreturn]] void fatal_error(const char* message);

// Writes "<message> ([Error <code as signed>] <system text>)" and a newline to
// standard error, and returns. The system text is in the language the system chooses for the
// user (English where it has no other).
void report_system_error(const char* message, std::uint32_t code);
[[noreturn]] void fatal_system_error(const char* message, std::uint32_t code);

// "Error, failed to open '<path>' for writing." on standard error, status 2.
[[noreturn]] void fatal_open_failed(const wchar_t* path);
// "Error, couldn't runtime expand spec '<spec>'." on standard error, then an abnormal end.
[[noreturn]] void fatal_spec_failed(const wchar_t* spec);

// The launcher's plain reports, each with its fixed message: the attached data
// can't be decoded or has no header, no memory for the decoder, the console control
// handler can't be registered, the main library has no run_code, the attached data
// holds no main library.
[[noreturn]] void fatal_decode_failed();
[[noreturn]] void fatal_header_missing();
[[noreturn]] void fatal_out_of_memory();
[[noreturn]] void fatal_handler_failed();
[[noreturn]] void fatal_entry_point_missing();
[[noreturn]] void fatal_no_main_library();
// The launcher's system-error reports, each with its fixed message and the failed
// call's system code: a record's content couldn't be written, the child couldn't be
// started, the main library couldn't be loaded.
[[noreturn]] void fatal_unpack_failed(std::uint32_t code);
[[noreturn]] void fatal_launch_failed(std::uint32_t code);
[[noreturn]] void fatal_load_failed(std::uint32_t code);
// The target directory could not be made new (it exists, or no rights): "Error, couldn't
// create target directory '<path>'" with the system's code, status 2.
[[noreturn]] void fatal_target_directory_failed(const wchar_t* path, std::uint32_t code);
// Something on the way to the folder the run's folder is made in is a file (the chosen folder
// itself, or a folder above it): "Error, couldn't make the run's folder: '<path>' is a file, not
// a folder." on standard error, status 2.
[[noreturn]] void fatal_folder_is_a_file(const wchar_t* path);
// TORVEL_ONEFILE_PARENT could not be set: status 2.
[[noreturn]] void fatal_parent_variable_failed();
// The system's cryptographic generator gave no random bytes: status 2.
[[noreturn]] void fatal_random_failed();

// The calling thread's last system error code.
std::uint32_t last_error();
