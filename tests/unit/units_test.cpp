#include "internal/installer/units.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/build_settings.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

// A unit file as installed with the default directories.
std::string Golden(const std::string& name) {
  return testing::ReadFileOrDie(std::string(testing::kSourceDir) + "/tests/golden/" + name);
}

TEST(UnitTextTest, CollectorUnitWithDefaultDirectories) {
  // The golden file holds the default documentation address; a build may
  // set another, and the unit carries that one.
  std::string expected = Golden("otel-collector.service");
  const std::string key = "\nDocumentation=";
  const auto value = expected.find(key) + key.size();
  expected.replace(value, expected.find('\n', value) - value, kDocumentationURL);
  EXPECT_EQ(CollectorUnitText("/opt/otel-collector", "/etc/otel-collector"), expected);
}

TEST(UnitTextTest, HelperUnitsWithDefaultInstallDirectory) {
  EXPECT_EQ(ResponderUnitText("/opt/otel-collector"), Golden("otel-custom-metrics.service"));
  EXPECT_EQ(LoggerUnitText("/opt/otel-collector"), Golden("otel-process-metrics.service"));
}

TEST(UnitTextTest, DirectoriesAreInsertedAsGiven) {
  // Not cleaned, and never read as markers themselves.
  const std::string collector = CollectorUnitText("/srv/a//otel {CONFIG_DIR}", "etc/./otel");
  EXPECT_NE(collector.find("\nEnvironmentFile=etc/./otel/otel-collector.env\n"), std::string::npos);
  EXPECT_NE(collector.find("\nExecStart=/srv/a//otel {CONFIG_DIR}/bin/otelcol-contrib "
                           "--config=etc/./otel/config.yaml\n"),
            std::string::npos);
  EXPECT_NE(ResponderUnitText("/srv/x/").find("\nExecStart=/bin/bash /srv/x//custom-metrics-server.sh\n"),
            std::string::npos);
  EXPECT_NE(LoggerUnitText("/srv/x").find("\nExecStart=/bin/bash /srv/x/process-metrics-logger.sh\n"),
            std::string::npos);
}

}  // namespace
}  // namespace talvorn::installer
