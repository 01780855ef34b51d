// A download's progress line on a terminal.
#include "internal/system/progress.h"

#include <cstdio>
#include <unistd.h>

namespace talvorn::system {
namespace {

// Formats byte counts and draws them as one terminal line that is overwritten in place. Update
// does the drawing and Finish the erasing, with shown_ telling both whether a line is on screen.
// The destructor calls Finish too, so an early return leaves no line behind.
std::string Amount(double bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB"};
  int unit = 0;
  // 12345678 is divided twice and gives "12.3 MB"; the limit on unit keeps the index inside
  // kUnits, so 5e12 prints as "5000.0 GB".
  while (bytes >= 1000 && unit < 3) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

}  // namespace

std::string ProgressLine(std::uint64_t received, std::uint64_t total, std::chrono::milliseconds elapsed) {
  std::string line = Amount(static_cast<double>(received));
  if (total > 0) line += " of " + Amount(static_cast<double>(total));
  const double seconds = static_cast<double>(elapsed.count()) / 1000.0;
  // No rate at zero elapsed milliseconds, which would divide by zero.
  if (seconds > 0) line += ", " + Amount(static_cast<double>(received) / seconds) + "/s";
  return line;
}

ProgressDisplay::ProgressDisplay()
    : terminal_(::isatty(STDOUT_FILENO) == 1), start_(std::chrono::steady_clock::now()), last_draw_() {}

ProgressDisplay::~ProgressDisplay() { Finish(); }

void ProgressDisplay::Update(std::uint64_t received, std::uint64_t total) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  // Testing shown_ first lets the first line appear without waiting 250 ms.
  if (shown_ && now - last_draw_ < std::chrono::milliseconds(250)) return;
  last_draw_ = now;
  shown_ = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  // Carriage return, the line, then erase what a longer earlier line left.
  std::printf("\r%s\033[K", ProgressLine(received, total, elapsed).c_str());
  std::fflush(stdout);
}

void ProgressDisplay::Finish() {
  if (!shown_) return;
  // Cleared so that a second Finish, such as the destructor's, prints nothing.
  shown_ = false;
  std::printf("\r\033[K");
  std::fflush(stdout);
}

}  // namespace talvorn::system
