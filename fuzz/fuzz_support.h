// What the fuzz targets share: running a step that may refuse its input. A refusal
// (refused_error, io_error) is the expected answer to bad input; anything else escapes and
// libFuzzer reports it, as it reports what the sanitizers find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "packer/errors.h"

namespace torvel::fuzz {

inline std::span<const std::byte> bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

// Runs `step`; true when it finished, false when it refused.
template <typename Step>
bool accepted(Step&& step) {
  try {
    step();
    return true;
  } catch (const refused_error&) {
    return false;
  } catch (const io_error&) {
    return false;
  }
}

// A broken rule of the code under test: libFuzzer keeps the input as a crash.
[[noreturn]] inline void broken(const char* rule) {
  __builtin_trap();
  (void)rule;
}

}  // namespace torvel::fuzz
