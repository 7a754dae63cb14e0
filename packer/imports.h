// The DLLs that a --run program needs and the pack does not hold: read from the import tables
// of the program and of the DLLs packed beside it, for a warning at pack time (the DLL may
// still be on the user's PATH, so it is never a refusal).
// Single-threaded; plain values, no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packer/inputs.h"

namespace torvel {

// Whether Windows itself provides a DLL of this name (any letter case): one of the system's
// own libraries in System32, or an API set ("api-ms-win-…", "ext-ms-…").
bool is_system_dll(std::string_view name);

// An imported DLL that is neither packed nor the system's: its name as imported and the
// record name of the image that imports it.
struct missing_import {
  std::string dll;
  std::string importer;
};

// The DLLs that record 0 (a program) imports, directly or through the DLLs packed in its
// folder (where the system looks first for a program's DLLs), that are neither records of that
// folder nor system DLLs; each once, in the order met. An image whose import table can't be
// read adds nothing (the program's own check has judged record 0). Throws io_error when a
// record can't be read.
std::vector<missing_import> missing_program_imports(const std::vector<input_record>& records);

}  // namespace torvel
