// Linux (ELF) executables in the packer: is record 0 an ELF file (the target follows it), is it
// a main library the Linux launcher can load (a 64-bit x86-64 shared object exporting run_code)
// or a program it can start (a 64-bit x86-64 executable), and writing a Linux executable from
// the Linux launcher image.
//
// A packed Linux executable is the launcher image byte for byte, zeros up to the next page
// boundary (elf_data_alignment), then the attached-data container ("QOZ" and the compressed
// input); the locator in the image's read-only data gets the container's file offset, its length,
// the flags, and for a cached executable its name and content id, and the folder specs
// (payload/attached_data_format.h). Nothing else changes: the system loads the
// image as built, and the launcher maps the container from its own file.
//
// Single-threaded; the caller owns the output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "packer/output_file.h"

namespace torvel {

inline constexpr std::uint64_t elf_data_alignment = 4096;

// True when the file starts with the ELF magic.
bool is_elf(std::span<const std::byte> file);
bool is_elf_file(const std::filesystem::path& path);

// What keeps the file from being a Linux main library or program, or nullopt when it fits.
std::optional<std::string> elf_main_library_problem(std::span<const std::byte> file);
std::optional<std::string> elf_program_problem(std::span<const std::byte> file);

// Read the file; throw refused_error ("refused main library 'x.so': ...", "refused program
// 'x': ...") when it does not fit, io_error when it can't be read.
void check_elf_main_library(const std::filesystem::path& path);
void check_elf_program(const std::filesystem::path& path);

// The file offset of the locator in an ELF file: its tag, once, in the file's bytes of a loaded
// segment that is not executable, with room for the whole locator; nullopt when there is none.
std::optional<std::uint64_t> find_elf_locator(std::span<const std::byte> file);

// Checks that `image` is a Linux launcher image the packer can write from: a 64-bit
// little-endian x86-64 ELF executable with one locator, nothing attached. Throws io_error naming
// `what` and the first problem. Returns the locator's file offset.
std::uint64_t inspect_elf_launcher_image(std::span<const std::byte> image, const std::string& what);

struct executable_options;

// Writes the packed Linux executable into `out` (empty, freshly created); `write_container`
// appends the container and returns its size. The locator gets, of `options`, the program
// flag, a cached executable's flag, name and content id, and the folder specs (Linux ones,
// payload/linux_folder_spec.h). Returns the executable's size.
std::uint64_t write_elf_executable(std::span<const std::byte> image, std::uint64_t locator_offset,
                                   const executable_options& options, output_file& out,
                                   const std::function<std::uint64_t(output_file&)>& write_container);

}  // namespace torvel
