// Linking the launcher with an attached-data object.
//
// The launcher's link inputs live in one directory: linker.txt names the linker on its
// first line, link.rsp holds its arguments, one per line; "@DIR@" in either stands for that
// directory. The packer runs  <linker> -o <output> <object> <arguments...>  directly (no
// shell), with its own standard streams.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace torvel {

struct link_inputs {
  std::string linker;
  std::vector<std::string> arguments;
};

// Reads linker.txt and link.rsp from `dir`; throws io_error when they are missing or empty.
link_inputs read_link_inputs(const std::filesystem::path& dir);

// <directory of the running torvel-pack>/../lib/torvel.
std::filesystem::path default_launcher_dir();

// Runs the linker; throws io_error when it cannot be started, fails, or writes no output.
void run_linker(const link_inputs& inputs, const std::filesystem::path& object, const std::filesystem::path& output);

}  // namespace torvel
