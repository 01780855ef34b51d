// The unit step on a (throwaway) host, with a systemctl stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/installer/config.h"
#include "internal/installer/files.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/units.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

using talvorn::testing::FileMode;
using talvorn::testing::ReadFileOrDie;
using talvorn::testing::WriteFileOrDie;

const std::string kCollectorUnit = "/etc/systemd/system/otel-collector.service";
const std::string kResponderUnit = "/etc/systemd/system/otel-custom-metrics.service";
const std::string kLoggerUnit = "/etc/systemd/system/otel-process-metrics.service";
const std::string kCalls = "/tmp/systemctl-calls";
const std::string kFailOn = "/tmp/systemctl-fail";  // the arguments of the run to fail

const char* const kAllRuns[] = {
    "daemon-reload",
    "enable otel-custom-metrics",
    "start otel-custom-metrics",
    "enable otel-process-metrics",
    "start otel-process-metrics",
    "enable otel-collector",
    "start otel-collector",
};

std::string Runs(std::size_t count) {
  std::string runs;
  for (std::size_t i = 0; i < count; ++i) runs += std::string(kAllRuns[i]) + "\n";
  return runs;
}

std::string ReadIfPresent(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0 ? ReadFileOrDie(path) : "";
}

class SystemdUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talvorn::testing::RequireLightSandbox();
    ::umask(022);
    ::setenv("PATH", "/usr/local/sbin", 1);
    talvorn::testing::InstallStandIn(
        "systemctl",
        "echo \"$*\" >> " + kCalls + "\n"
        "if [ -f " + kFailOn + " ] && [ \"$*\" = \"$(< " + kFailOn + ")\" ]; then\n"
        "  echo \"Failed to $1 unit\" >&2; exit 1\n"
        "fi");
    std::filesystem::create_directories("/etc/systemd/system");
    config.InstallDir = "/opt/otel-collector";
    config.ConfigDir = "/etc/otel-collector";
    Clean();
  }

  void Clean() {
    for (const auto& path : {kCollectorUnit, kResponderUnit, kLoggerUnit}) {
      std::filesystem::remove_all(path);
    }
    ::unlink(kCalls.c_str());
    ::unlink(kFailOn.c_str());
  }

  Result<> Run(std::string* out) {
    auto installer = NewSystemdInstaller(config);
    ::testing::internal::CaptureStdout();
    auto result = installer.setupSystemdService();
    *out = ::testing::internal::GetCapturedStdout();
    return result;
  }

  Config config;
};

TEST_F(SystemdUnitsTest, WritesTheUnitsThenReloadsEnablesAndStartsInOrder) {
  std::string out;
  auto result = Run(&out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(out, "Setting up systemd service...\nSystemd services created and started\n");
  EXPECT_EQ(ReadIfPresent(kCalls), Runs(7));
  EXPECT_EQ(ReadFileOrDie(kCollectorUnit),
            CollectorUnitText("/opt/otel-collector", "/etc/otel-collector"));
  EXPECT_EQ(ReadFileOrDie(kResponderUnit), ResponderUnitText("/opt/otel-collector"));
  EXPECT_EQ(ReadFileOrDie(kLoggerUnit), LoggerUnitText("/opt/otel-collector"));
  for (const auto& unit : {kCollectorUnit, kResponderUnit, kLoggerUnit}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(FileMode(unit), 0644);
  }
}

TEST_F(SystemdUnitsTest, ExistingUnitsAreRewrittenAndKeepTheirMode) {
  for (const auto& unit : {kCollectorUnit, kResponderUnit, kLoggerUnit}) {
    WriteFileOrDie(unit, std::string(1000, '#') + "\n", 0600);
  }
  std::string out;
  ASSERT_TRUE(Run(&out).has_value());
  ASSERT_TRUE(Run(&out).has_value());
  EXPECT_EQ(ReadFileOrDie(kResponderUnit), ResponderUnitText("/opt/otel-collector"));
  EXPECT_EQ(ReadFileOrDie(kCollectorUnit),
            CollectorUnitText("/opt/otel-collector", "/etc/otel-collector"));
  for (const auto& unit : {kCollectorUnit, kResponderUnit, kLoggerUnit}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(FileMode(unit), 0600);
  }
  EXPECT_EQ(ReadIfPresent(kCalls), Runs(7) + Runs(7));
}

TEST_F(SystemdUnitsTest, StopsAtTheFirstFailingSystemctlRun) {
  const char* const errors[] = {
      "failed to reload systemd: exit status 1",
      "failed to enable metrics service: exit status 1",
      "failed to start metrics service: exit status 1",
      "failed to enable process metrics service: exit status 1",
      "failed to start process metrics service: exit status 1",
      "failed to enable collector service: exit status 1",
      "failed to start collector service: exit status 1",
  };
  for (std::size_t i = 0; i < std::size(kAllRuns); ++i) {
    SCOPED_TRACE(kAllRuns[i]);
    Clean();
    WriteFileOrDie(kFailOn, kAllRuns[i], 0644);
    std::string out;
    auto result = Run(&out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), errors[i]);
    EXPECT_EQ(out, "Setting up systemd service...\n");
    // Nothing after the failing run is touched.
    EXPECT_EQ(ReadIfPresent(kCalls), Runs(i + 1));
  }
}

TEST_F(SystemdUnitsTest, AUnitFileThatCannotBeWrittenStopsBeforeSystemctl) {
  struct Case {
    std::string blocked;
    std::string error;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {kCollectorUnit,
       "failed to write main service file: open /etc/systemd/system/otel-collector.service: "
       "is a directory",
       {}},
      {kResponderUnit,
       "failed to write metrics service file: open "
       "/etc/systemd/system/otel-custom-metrics.service: is a directory",
       {kCollectorUnit}},
      {kLoggerUnit,
       "failed to write process metrics service file: open "
       "/etc/systemd/system/otel-process-metrics.service: is a directory",
       {kCollectorUnit, kResponderUnit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    Clean();
    std::filesystem::create_directories(c.blocked);
    std::string out;
    auto result = Run(&out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(ReadIfPresent(kCalls), "");
    for (const auto& unit : {kCollectorUnit, kResponderUnit, kLoggerUnit}) {
      SCOPED_TRACE(unit);
      const bool expected = std::find(c.written.begin(), c.written.end(), unit) != c.written.end();
      EXPECT_EQ(std::filesystem::is_regular_file(unit), expected);
    }
  }
}

}  // namespace
}  // namespace talvorn::installer
