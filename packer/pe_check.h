// Is a file a main library the launcher can load and call: a PE32+ image for x86-64, marked
// as a DLL, that exports "run_code" by name? Is a file a program the launcher can start as its
// child: a PE32+ image for x86-64, not a DLL, for the GUI or the console subsystem?
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvel {

// Whether an exported name is run_code declared without extern "C": a C++ compiler's
// decorated form of a function named run_code ("_Z8run_codeiPPwPKw", "?run_code@@YAHH...").
bool is_cpp_name_of_run_code(std::string_view name);

// What is wrong with a main library's exported names (PE or ELF alike): no "run_code", with the
// extern "C" hint when only a C++ compiler's decorated form of it is there; nullopt when it is.
std::optional<std::string> run_code_export_problem(const std::vector<std::string>& names);

// What is wrong with the image ("is a 32-bit (PE32) image", ...), or nullopt when it fits.
std::optional<std::string> main_library_problem(std::span<const std::byte> file);

// Reads the file and throws refused_error ("refused main library 'x.dll': ...") when it does
// not fit, io_error when it cannot be read.
void check_main_library(const std::filesystem::path& path);

// What is wrong with a program given with --run, or nullopt when it fits.
std::optional<std::string> entry_program_problem(std::span<const std::byte> file);

// Reads the file and throws refused_error ("refused program 'x.exe': ...") when it does not
// fit, io_error when it cannot be read. Returns its subsystem (pe_subsystem_gui or
// pe_subsystem_console).
std::uint16_t check_entry_program(const std::filesystem::path& path);

}  // namespace torvel
