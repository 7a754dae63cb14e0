/*
 * Redraws one status line in place on standard error and formats the byte counts in it. update
 * returns early until 100 ms have passed since the last drawing, then works with the average rate
 * since construction. finish erases a drawn line, and the destructor calls it, so the line also
 * goes when an exception unwinds the meter.
 */
#include "packer/progress.h"

#include <cstdio>
#include <unistd.h>

namespace torvel {

std::string format_bytes(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < (1u << 20)) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else if (bytes < (1ull << 30)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / (1 << 30));
  }
  return text;
}

// last_ starts equal to start_, so work that ends within 100 ms draws nothing.
progress_meter::progress_meter(std::uint64_t total, bool enabled)
    : total_(total),
      enabled_(enabled && ::isatty(STDERR_FILENO)),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

progress_meter::~progress_meter() { finish(); }

void progress_meter::update(std::uint64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  char eta[32] = "--:--";
  // With done above total_ the unsigned subtraction would wrap, so the time stays "--:--". With
  // 100 of 300 MiB done in 10 s, the rate is 10 MiB/s and "0:20" is left.
  if (rate > 0 && done <= total_) {
    const auto left = static_cast<unsigned long long>(static_cast<double>(total_ - done) / rate + 0.5);
    std::snprintf(eta, sizeof eta, "%llu:%02llu", left / 60, left % 60);
  }
  std::fprintf(stderr, "\r\033[Kcompressing %s / %s  %5.1f%%  %s/s  %s left", format_bytes(done).c_str(),
               format_bytes(total_).c_str(),
               total_ ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0,
               format_bytes(static_cast<std::uint64_t>(rate)).c_str(), eta);
  std::fflush(stderr);
  drawn_ = true;
}

void progress_meter::finish() {
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
}

}  // namespace torvel
