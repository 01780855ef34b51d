#include "internal/installer/confinement.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

// A drop-in as installed; the booted hosts check these same files with
// systemd-analyze.
std::string Golden(const std::string& unit) {
  return testing::ReadFileOrDie(std::string(testing::kSourceDir) + "/tests/golden/" + unit +
                                ".service.d/confinement.conf");
}

TEST(ConfinementTextTest, EachDropInIsItsGoldenFile) {
  EXPECT_EQ(CollectorConfinementText(), Golden("otel-collector"));
  EXPECT_EQ(ResponderConfinementText(), Golden("otel-custom-metrics"));
  EXPECT_EQ(LoggerConfinementText(), Golden("otel-process-metrics"));
}

}  // namespace
}  // namespace talvorn::installer
