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
#include "internal/installer/systemd_installer.h"
#include "internal/installer/units.h"
#include "internal/system/files.h"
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
const std::string kActive = "/tmp/systemctl-active";  // the units running, one a line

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

// What a run with new unit files asks first: which services are running.
const std::string kAsks =
    "is-active otel-custom-metrics\n"
    "is-active otel-process-metrics\n"
    "is-active otel-collector\n";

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
        "if [ \"$1\" = is-active ]; then\n"
        "  [ -f " + kActive + " ] && while read -r unit; do\n"
        "    if [ \"$unit\" = \"$2\" ]; then echo active; exit 0; fi\n"
        "  done < " + kActive + "\n"
        "  echo inactive; exit 3\n"
        "fi\n"
        "if [ -f " + kFailOn + " ] && [ \"$*\" = \"$(< " + kFailOn + ")\" ]; then\n"
        "  echo \"Failed to $1 unit\" >&2; exit 1\n"
        "fi");
    std::filesystem::create_directories("/etc/systemd/system");
    config_.InstallDir = "/opt/otel-collector";
    config_.ConfigDir = "/etc/otel-collector";
    Clean();
  }

  void Clean() {
    for (const auto& path : {kCollectorUnit, kResponderUnit, kLoggerUnit}) {
      std::filesystem::remove_all(path);
    }
    ::unlink(kCalls.c_str());
    ::unlink(kFailOn.c_str());
    ::unlink(kActive.c_str());
  }

  Result<> Run(std::string* out, const SystemdInstaller::ChangedFiles& changed = {}) {
    auto installer = NewSystemdInstaller(config_);
    installer.changed = changed;
    Result<> result;
    *out = talvorn::testing::CaptureStdout([&] { result = installer.setupSystemdService(); });
    return result;
  }

  Config config_;
};

TEST_F(SystemdUnitsTest, WritesTheUnitsThenReloadsEnablesAndStartsInOrder) {
  std::string out;
  auto result = Run(&out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(out, "Setting up systemd service...\nSystemd services created and started\n");
  EXPECT_EQ(ReadIfPresent(kCalls), kAsks + Runs(7));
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
  // The second run changes no unit: it has nothing to ask.
  EXPECT_EQ(ReadIfPresent(kCalls), kAsks + Runs(7) + Runs(7));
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
    EXPECT_EQ(ReadIfPresent(kCalls), kAsks + Runs(i + 1));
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

// A host where an earlier install left the units: each as this run writes
// it, except those in `stale`, which hold an older text.
void WriteUnitsBefore(const std::vector<std::string>& stale) {
  WriteFileOrDie(kCollectorUnit, CollectorUnitText("/opt/otel-collector", "/etc/otel-collector"));
  WriteFileOrDie(kResponderUnit, ResponderUnitText("/opt/otel-collector"));
  WriteFileOrDie(kLoggerUnit, LoggerUnitText("/opt/otel-collector"));
  for (const auto& unit : stale) WriteFileOrDie(unit, "# an older unit\n");
}

TEST_F(SystemdUnitsTest, RestartsTheRunningServicesWhoseInputsChanged) {
  const SystemdInstaller::ChangedFiles all_files = {.executable = true,
                                                    .collector_config = true,
                                                    .environment = true,
                                                    .responder_script = true,
                                                    .logger_script = true};
  const std::string all_running = "otel-custom-metrics\notel-process-metrics\notel-collector\n";
  struct Case {
    std::string label;
    SystemdInstaller::ChangedFiles changed;  // by the earlier steps of the run
    bool units_before;                       // false: a host without units
    std::vector<std::string> stale;          // units whose text this run changes
    std::string running;                     // before the run
    std::string asks;                        // the is-active runs
    std::string restarts;                    // the restart runs
    std::string lines;                       // what the restarts print
  };
  const Case cases[] = {
      {"identical rerun", {}, true, {}, all_running, "", "", ""},
      {"new token or organizational unit",
       {.environment = true}, true, {}, all_running,
       "is-active otel-custom-metrics\nis-active otel-collector\n",
       "restart otel-custom-metrics\nrestart otel-collector\n",
       "Restarted otel-custom-metrics (changed: otel-collector.env)\n"
       "Restarted otel-collector (changed: otel-collector.env)\n"},
      {"only the logger program",
       {.logger_script = true}, true, {}, all_running,
       "is-active otel-process-metrics\n", "restart otel-process-metrics\n",
       "Restarted otel-process-metrics (changed: process-metrics-logger.sh)\n"},
      {"a new collector executable",
       {.executable = true}, true, {}, all_running,
       "is-active otel-collector\n", "restart otel-collector\n",
       "Restarted otel-collector (changed: otelcol-contrib)\n"},
      {"the collector configuration and its unit",
       {.collector_config = true}, true, {kCollectorUnit}, all_running,
       "is-active otel-collector\n", "restart otel-collector\n",
       "Restarted otel-collector (changed: config.yaml, otel-collector.service)\n"},
      {"a helper unit alone",
       {}, true, {kResponderUnit}, all_running,
       "is-active otel-custom-metrics\n", "restart otel-custom-metrics\n",
       "Restarted otel-custom-metrics (changed: otel-custom-metrics.service)\n"},
      {"everything changed, everything running",
       all_files, true, {kCollectorUnit, kResponderUnit, kLoggerUnit}, all_running, kAsks,
       "restart otel-custom-metrics\nrestart otel-process-metrics\nrestart otel-collector\n",
       "Restarted otel-custom-metrics (changed: custom-metrics-server.sh, otel-collector.env, "
       "otel-custom-metrics.service)\n"
       "Restarted otel-process-metrics (changed: process-metrics-logger.sh, "
       "otel-process-metrics.service)\n"
       "Restarted otel-collector (changed: otelcol-contrib, config.yaml, otel-collector.env, "
       "otel-collector.service)\n"},
      // "start" brings a stopped service up on the new inputs by itself.
      {"a stopped service is only started",
       {.environment = true}, true, {}, "otel-collector\n",
       "is-active otel-custom-metrics\nis-active otel-collector\n",
       "restart otel-collector\n",
       "Restarted otel-collector (changed: otel-collector.env)\n"},
      {"first install", all_files, false, {}, "", kAsks, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Clean();
    if (c.units_before) WriteUnitsBefore(c.stale);
    WriteFileOrDie(kActive, c.running);
    std::string out;
    auto result = Run(&out, c.changed);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(out, "Setting up systemd service...\n" + c.lines +
                       "Systemd services created and started\n");
    EXPECT_EQ(ReadIfPresent(kCalls), c.asks + Runs(7) + c.restarts);
  }
}

TEST_F(SystemdUnitsTest, AFailingRestartEndsTheStep) {
  struct Case {
    std::string failing;
    std::string error;
    std::string lines;  // printed before the failure
    std::string restarts;
  };
  const Case cases[] = {
      {"restart otel-custom-metrics", "failed to restart otel-custom-metrics: exit status 1", "",
       "restart otel-custom-metrics\n"},
      {"restart otel-collector", "failed to restart otel-collector: exit status 1",
       "Restarted otel-custom-metrics (changed: otel-collector.env)\n",
       "restart otel-custom-metrics\nrestart otel-collector\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Clean();
    WriteUnitsBefore({});
    WriteFileOrDie(kActive, "otel-custom-metrics\notel-process-metrics\notel-collector\n");
    WriteFileOrDie(kFailOn, c.failing);
    std::string out;
    auto result = Run(&out, {.environment = true});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(out, "Setting up systemd service...\n" + c.lines);
    EXPECT_EQ(ReadIfPresent(kCalls),
              "is-active otel-custom-metrics\nis-active otel-collector\n" + Runs(7) + c.restarts);
  }
}

}  // namespace
}  // namespace talvorn::installer
