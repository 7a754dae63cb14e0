/*
 * Defines the storage of the run-wide globals; static initialisation leaves paths empty, counts
 * zero and the flag clear before any step runs.
 */
#include "base/run_state.h"

int program_argument_count = 0;
wchar_t** program_arguments = nullptr;
wchar_t target_directory[path_capacity];
wchar_t main_library_path[path_capacity];
file_identity target_directory_identity;
std::atomic<bool> target_directory_made{false};
std::atomic<std::uint64_t> unpacked_bytes{0};
std::atomic<std::uint64_t> unpacked_files{0};
wchar_t child_command_line[child_command_line_capacity];
wchar_t child_image_path[path_capacity];
