#include "internal/installer/collector_version.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "internal/base/quote.h"

namespace talvorn::installer {
namespace {

TEST(ParseCollectorVersionTest, TakesReleasesFromTheDefaultOn) {
  for (const char* value : {"0.113.0", "0.113.1", "0.123.0", "0.166.0", "0.1000.12"}) {
    SCOPED_TRACE(value);
    auto r = ParseCollectorVersion(value);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, value);
  }
}

TEST(ParseCollectorVersionTest, RefusesOtherFormsAndOlderReleasesWithTheReason) {
  const std::string form = ": expected a collector release 0.MINOR.PATCH, such as 0.113.0";
  const std::string older = ": releases older than 0.113.0 are not supported";
  struct Case {
    const char* value;
    std::string reason;
  };
  const Case cases[] = {
      {"0.112.0", older},    {"0.99.9", older},     {"0.0.0", older},    {"v0.166.0", form},
      {"1.0.0", form},       {"0.166", form},       {"0.166.0.1", form}, {"0.166.0 ", form},
      {" 0.166.0", form},    {"0.0166.0", form},    {"0.166.01", form},  {"0.166.-1", form},
      {"0.166.+1", form},    {"0.166.0-rc1", form}, {"0..0", form},      {"latest", form},
      {"0.1234567.0", form}, {"0.166.0\n", form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ParseCollectorVersion(c.value);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), "Invalid TALVORN_COLLECTOR_VERSION " + Quote(c.value) + c.reason);
  }
}

TEST(CollectorVersionFromEnvironmentTest, UnsetOrEmptyIsTheDefault) {
  ::unsetenv("TALVORN_COLLECTOR_VERSION");
  EXPECT_EQ(CollectorVersionFromEnvironment().value_or("error"), "0.113.0");
  ::setenv("TALVORN_COLLECTOR_VERSION", "", 1);
  EXPECT_EQ(CollectorVersionFromEnvironment().value_or("error"), "0.113.0");
  ::setenv("TALVORN_COLLECTOR_VERSION", "0.166.0", 1);
  EXPECT_EQ(CollectorVersionFromEnvironment().value_or("error"), "0.166.0");
  ::setenv("TALVORN_COLLECTOR_VERSION", "0.100.0", 1);
  EXPECT_FALSE(CollectorVersionFromEnvironment());
  ::unsetenv("TALVORN_COLLECTOR_VERSION");
}

TEST(RecordedCollectorVersionTest, ReadsTheArchiveLine) {
  const std::string digest(64, 'a');
  EXPECT_EQ(RecordedCollectorVersion(digest + "  otelcol-contrib_0.166.0_linux_amd64.tar.gz\n" + digest +
                                     "  bin/otelcol-contrib\n"),
            "0.166.0");
  EXPECT_EQ(RecordedCollectorVersion(digest + "  bin/otelcol-contrib\n"), "");
  EXPECT_EQ(RecordedCollectorVersion(digest + "  otelcol-contrib_x_linux_amd64.tar.gz\n"), "");
  EXPECT_EQ(RecordedCollectorVersion(""), "");
}

}  // namespace
}  // namespace talvorn::installer
