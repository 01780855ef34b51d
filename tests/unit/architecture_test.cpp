/*
 * Compares DetectArchitecture with the compiler's own target macros, so the expected name follows
 * the machine the test is built for.
 */
#include "internal/installer/architecture.h"

#include <gtest/gtest.h>

namespace talvorn::installer {
namespace {

TEST(DetectArchitectureTest, NamesTheBuildTarget) {
  auto arch = DetectArchitecture();
  ASSERT_TRUE(arch.has_value());
#if defined(__x86_64__)
  EXPECT_EQ(*arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(*arch, "arm64");
#endif
}

}  // namespace
}  // namespace talvorn::installer
