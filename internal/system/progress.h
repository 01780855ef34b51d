#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace talvorn::system {

// "12.3 MB of 98.7 MB, 1.2 MB/s": the bytes so far, the total when known
// (0: unknown, and the " of ..." part is left out) and the average rate
// since the start, in decimal units (B, kB, MB, GB).
std::string ProgressLine(std::uint64_t received, std::uint64_t total, std::chrono::milliseconds elapsed);

// The download's progress on one line of a terminal, redrawn in place at
// most four times a second and erased by Finish (or when it goes away), so
// that the lines that stay on screen are the same as without it. When
// standard output is not a terminal it prints nothing at all.
class ProgressDisplay {
 public:
  ProgressDisplay();
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void Update(std::uint64_t received, std::uint64_t total);
  void Finish();

 private:
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace talvorn::system
