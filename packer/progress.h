// Progress on standard error while compressing: bytes done / total, rate, time left. Drawn
// on one line, at most ten times a second, and only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace torvel {

class progress_meter {
 public:
  progress_meter(std::uint64_t total, bool enabled);
  ~progress_meter();
  void update(std::uint64_t done);
  // Clears the line.
  void finish();

 private:
  std::uint64_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// "12.3 MiB", "512 B".
std::string format_bytes(std::uint64_t bytes);

}  // namespace torvel
