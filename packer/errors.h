// Error types of the packer. Each carries a complete, user-facing message.
#pragma once

#include <stdexcept>
#include <string>

namespace torvel {

// The input or the command line is refused: bad names, duplicates, a main library that
// is not a 64-bit DLL exporting run_code, damaged attached data. Exit status 1.
struct refused_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reading, writing or linking failed. Exit status 2.
struct io_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Text of errno for messages: "No space left on device".
std::string errno_text(int error_number);

}  // namespace torvel
