// The progress line's text.
#include <gtest/gtest.h>
#include <string>

#include "internal/system/progress.h"

namespace talvorn::system {
namespace {

TEST(ProgressLineTest, BytesTotalAndRateInDecimalUnits) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint64_t received, total;
    long long elapsed_ms;
    std::string line;
  } cases[] = {
      {0, 0, 0, "0 B"},
      {0, 104857600, 0, "0 B of 104.9 MB"},
      {999, 1000, 1000, "999 B of 1.0 kB, 999 B/s"},
      {12345678, 104857600, 4000, "12.3 MB of 104.9 MB, 3.1 MB/s"},
      {104857600, 104857600, 50000, "104.9 MB of 104.9 MB, 2.1 MB/s"},
      {1500, 0, 3000, "1.5 kB, 500 B/s"},
      {2500000000ULL, 0, 1000, "2.5 GB, 2.5 GB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ProgressLine(c.received, c.total, milliseconds(c.elapsed_ms)), c.line);
  }
}

}  // namespace
}  // namespace talvorn::system
