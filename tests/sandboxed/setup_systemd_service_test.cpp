// The unit step on a (throwaway) host, with a systemctl stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/installer/config.h"
#include "internal/installer/confinement.h"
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
const std::string kCollectorDropIn = "/etc/systemd/system/otel-collector.service.d/confinement.conf";
const std::string kResponderDropIn = "/etc/systemd/system/otel-custom-metrics.service.d/confinement.conf";
const std::string kLoggerDropIn = "/etc/systemd/system/otel-process-metrics.service.d/confinement.conf";
const std::string kCalls = "/tmp/systemctl-calls";
const std::string kFailOn = "/tmp/systemctl-fail";    // the arguments of the run to fail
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

// The inputs of the services as the earlier steps of a run leave them.
const std::string kResponderScript = "/opt/otel-collector/custom-metrics-server.sh";
const std::string kLoggerScript = "/opt/otel-collector/process-metrics-logger.sh";
const std::string kExecutable = "/opt/otel-collector/bin/otelcol-contrib";
const std::string kJournalctl = "/opt/otel-collector/libexec/journalctl";
const std::string kCollectorRecord = "/opt/otel-collector/otelcol-contrib.sha256";
const std::string kConfigFile = "/etc/otel-collector/config.yaml";
const std::string kEnvFile = "/etc/otel-collector/otel-collector.env";
const std::string kRecordDir = "/var/lib/tvn-collector-agent/";
const std::string kAllRunning = "otel-custom-metrics\notel-process-metrics\notel-collector\n";

void WriteInputs() {
  std::filesystem::create_directories("/opt/otel-collector/bin");
  std::filesystem::create_directories("/opt/otel-collector/libexec");
  std::filesystem::create_directories("/etc/otel-collector");
  WriteFileOrDie(kResponderScript, "# responder\n", 0755);
  WriteFileOrDie(kLoggerScript, "# logger\n", 0755);
  WriteFileOrDie(kExecutable, "# collector\n", 0755);
  WriteFileOrDie(kJournalctl, "# journalctl\n", 0755);
  WriteFileOrDie(kConfigFile, "receivers: {}\n");
  WriteFileOrDie(kEnvFile, "GATEWAY_TOKEN=A\n", 0640);
}

std::string Sha256(const std::string& path) {
  return talvorn::testing::RunProcess({"/usr/bin/sha256sum", path}).out.substr(0, 64);
}

class SystemdUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talvorn::testing::RequireLightSandbox();
    ::umask(022);
    ::setenv("PATH", "/usr/local/sbin", 1);
    talvorn::testing::InstallStandIn("systemctl",
                                     "echo \"$*\" >> " + kCalls +
                                         "\n"
                                         "if [ \"$1\" = is-active ]; then\n"
                                         "  [ -f " +
                                         kActive +
                                         " ] && while read -r unit; do\n"
                                         "    if [ \"$unit\" = \"$2\" ]; then echo active; exit 0; fi\n"
                                         "  done < " +
                                         kActive +
                                         "\n"
                                         "  echo inactive; exit 3\n"
                                         "fi\n"
                                         "if [ -f " +
                                         kFailOn + " ] && [ \"$*\" = \"$(< " + kFailOn +
                                         ")\" ]; then\n"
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
      std::filesystem::remove_all(path + ".d");
    }
    std::filesystem::remove_all(std::string(kDataDir));
    ::unlink(kCalls.c_str());
    ::unlink(kFailOn.c_str());
    ::unlink(kActive.c_str());
  }

  Result<> Run(std::string* out) {
    auto installer = NewSystemdInstaller(config_);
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
  EXPECT_EQ(ReadFileOrDie(kCollectorDropIn), CollectorConfinementText());
  EXPECT_EQ(ReadFileOrDie(kResponderDropIn), ResponderConfinementText());
  EXPECT_EQ(ReadFileOrDie(kLoggerDropIn), LoggerConfinementText());
  for (const auto& file :
       {kCollectorUnit, kResponderUnit, kLoggerUnit, kCollectorDropIn, kResponderDropIn, kLoggerDropIn}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(FileMode(file), 0644);
  }
  for (const auto& unit : {kCollectorUnit, kResponderUnit, kLoggerUnit}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(FileMode(unit + ".d"), 0755);
  }
}

TEST_F(SystemdUnitsTest, ExistingUnitsAreRewrittenAndKeepTheirMode) {
  WriteInputs();
  for (const auto& unit : {kCollectorUnit, kResponderUnit, kLoggerUnit}) {
    WriteFileOrDie(unit, std::string(1000, '#') + "\n", 0600);
  }
  // An edited drop-in of the installer's goes; the administrator's own
  // drop-in beside it stays.
  std::filesystem::create_directories(kCollectorUnit + ".d");
  WriteFileOrDie(kCollectorDropIn, "[Service]\nProtectSystem=no\n", 0600);
  const std::string local = kCollectorUnit + ".d/override.conf";
  WriteFileOrDie(local, "[Service]\nProtectHome=no\n", 0644);
  std::string out;
  ASSERT_TRUE(Run(&out).has_value());
  ASSERT_TRUE(Run(&out).has_value());
  EXPECT_EQ(ReadFileOrDie(kResponderUnit), ResponderUnitText("/opt/otel-collector"));
  EXPECT_EQ(ReadFileOrDie(kCollectorUnit),
            CollectorUnitText("/opt/otel-collector", "/etc/otel-collector"));
  EXPECT_EQ(ReadFileOrDie(kCollectorDropIn), CollectorConfinementText());
  EXPECT_EQ(ReadFileOrDie(local), "[Service]\nProtectHome=no\n");
  for (const auto& file : {kCollectorUnit, kResponderUnit, kLoggerUnit, kCollectorDropIn}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(FileMode(file), 0600);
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
  const std::vector<std::string> all_units = {kCollectorUnit, kResponderUnit, kLoggerUnit};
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
      // The drop-ins come after the three units.
      {kCollectorDropIn,
       "failed to write main service drop-in: open "
       "/etc/systemd/system/otel-collector.service.d/confinement.conf: is a directory",
       all_units},
      {kLoggerDropIn,
       "failed to write process metrics service drop-in: open "
       "/etc/systemd/system/otel-process-metrics.service.d/confinement.conf: is a directory",
       all_units},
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

// The records say that the services reading `path` were started with
// another content of it.
void StartedWithAnotherVersionOf(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator(kRecordDir)) {
    std::string text = ReadFileOrDie(entry.path());
    const std::size_t at = text.find("  " + path + "\n");
    if (at == std::string::npos) continue;
    text.replace(at - 64, 64, std::string(64, '0'));
    WriteFileOrDie(entry.path(), text, 0600);
  }
}

// The records say nothing of `path`, as those of an installer that did not
// write it.
void ForgetInRecords(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator(kRecordDir)) {
    std::string text = ReadFileOrDie(entry.path());
    const std::size_t at = text.find("  " + path + "\n");
    if (at == std::string::npos) continue;
    text.erase(at - 64, 64 + 2 + path.size() + 1);
    WriteFileOrDie(entry.path(), text, 0600);
  }
}

// A host where an earlier run installed everything and started all three
// services, which run with what is on disk.
class RestartTest : public SystemdUnitsTest {
 protected:
  void SetUp() override {
    SystemdUnitsTest::SetUp();
    std::filesystem::remove_all("/opt/otel-collector");
    std::filesystem::remove_all("/etc/otel-collector");
    WriteInputs();
    std::string out;
    ASSERT_TRUE(Run(&out).has_value()) << out;
    WriteFileOrDie(kActive, kAllRunning);
    ::unlink(kCalls.c_str());
  }
};

// The records the run left, in sha256sum(1) form, root-only.
TEST_F(RestartTest, RecordsWhatEachServiceWasStartedWith) {
  const std::string responder = kRecordDir + "otel-custom-metrics.inputs.sha256";
  const std::string logger = kRecordDir + "otel-process-metrics.inputs.sha256";
  const std::string collector = kRecordDir + "otel-collector.inputs.sha256";
  EXPECT_EQ(ReadFileOrDie(responder), Sha256(kResponderScript) + "  " + kResponderScript + "\n" +
                                          Sha256(kEnvFile) + "  " + kEnvFile + "\n" +
                                          Sha256(kResponderUnit) + "  " + kResponderUnit + "\n" +
                                          Sha256(kResponderDropIn) + "  " + kResponderDropIn + "\n");
  EXPECT_EQ(ReadFileOrDie(logger), Sha256(kLoggerScript) + "  " + kLoggerScript + "\n" +
                                       Sha256(kLoggerUnit) + "  " + kLoggerUnit + "\n" +
                                       Sha256(kLoggerDropIn) + "  " + kLoggerDropIn + "\n");
  EXPECT_EQ(ReadFileOrDie(collector),
            Sha256(kExecutable) + "  " + kExecutable + "\n" + Sha256(kConfigFile) + "  " + kConfigFile +
                "\n" + Sha256(kJournalctl) + "  " + kJournalctl + "\n" + Sha256(kEnvFile) + "  " +
                kEnvFile + "\n" + Sha256(kCollectorUnit) + "  " + kCollectorUnit + "\n" +
                Sha256(kCollectorDropIn) + "  " + kCollectorDropIn + "\n");
  for (const auto& record : {responder, logger, collector}) {
    SCOPED_TRACE(record);
    EXPECT_EQ(FileMode(record), 0600);
  }
}

// Each row changes the host as a run (or an administrator, or a run that
// stopped before its restarts) would, then runs the step: the services that
// run with other inputs than those on disk are restarted, after the starts,
// in the order they were started, with the differing inputs named.
TEST_F(RestartTest, RestartsTheRunningServicesWhoseInputsDiffer) {
  const std::string collector_record = kRecordDir + "otel-collector.inputs.sha256";
  struct Case {
    std::string label;
    std::function<void()> change;
    std::string asks;      // the is-active runs
    std::string restarts;  // the restart runs
    std::string lines;     // what the restarts print
  };
  const Case cases[] = {
      {"identical rerun", [] {}, "", "", ""},
      {"new token or organizational unit", [] { WriteFileOrDie(kEnvFile, "GATEWAY_TOKEN=B\n"); },
       "is-active otel-custom-metrics\nis-active otel-collector\n",
       "restart otel-custom-metrics\nrestart otel-collector\n",
       "Restarted otel-custom-metrics (changed: otel-collector.env)\n"
       "Restarted otel-collector (changed: otel-collector.env)\n"},
      {"only the logger program", [] { WriteFileOrDie(kLoggerScript, "# logger, edited\n"); },
       "is-active otel-process-metrics\n", "restart otel-process-metrics\n",
       "Restarted otel-process-metrics (changed: process-metrics-logger.sh)\n"},
      {"a new collector executable", [] { WriteFileOrDie(kExecutable, "# another collector\n"); },
       "is-active otel-collector\n", "restart otel-collector\n",
       "Restarted otel-collector (changed: otelcol-contrib)\n"},
      // The collector record names the executable's digest: it is taken
      // from there, not read from the executable.
      {"a collector record naming another executable",
       [] {
         WriteFileOrDie(kCollectorRecord, std::string(64, 'a') +
                                              "  otelcol-contrib_0.113.0_linux_amd64.tar.gz\n" +
                                              std::string(64, 'b') + "  bin/otelcol-contrib\n");
       },
       "is-active otel-collector\n", "restart otel-collector\n",
       "Restarted otel-collector (changed: otelcol-contrib)\n"},
      // A unit file is written by the step itself: one that differs is one
      // the service was started with in another version.
      {"the collector configuration and its unit",
       [] {
         WriteFileOrDie(kConfigFile, "receivers: {otlp: {}}\n");
         StartedWithAnotherVersionOf(kCollectorUnit);
       },
       "is-active otel-collector\n", "restart otel-collector\n",
       "Restarted otel-collector (changed: config.yaml, otel-collector.service)\n"},
      {"a helper unit alone", [] { StartedWithAnotherVersionOf(kResponderUnit); },
       "is-active otel-custom-metrics\n", "restart otel-custom-metrics\n",
       "Restarted otel-custom-metrics (changed: otel-custom-metrics.service)\n"},
      {"everything changed",
       [] {
         for (const auto& path :
              {kResponderScript, kLoggerScript, kExecutable, kConfigFile, kJournalctl, kEnvFile}) {
           WriteFileOrDie(path, "# changed\n");
         }
         for (const auto& unit : {kCollectorUnit, kResponderUnit, kLoggerUnit}) {
           StartedWithAnotherVersionOf(unit);
         }
       },
       kAsks, "restart otel-custom-metrics\nrestart otel-process-metrics\nrestart otel-collector\n",
       "Restarted otel-custom-metrics (changed: custom-metrics-server.sh, otel-collector.env, "
       "otel-custom-metrics.service)\n"
       "Restarted otel-process-metrics (changed: process-metrics-logger.sh, "
       "otel-process-metrics.service)\n"
       "Restarted otel-collector (changed: otelcol-contrib, config.yaml, journalctl, "
       "otel-collector.env, otel-collector.service)\n"},
      {"a confinement drop-in", [] { StartedWithAnotherVersionOf(kLoggerDropIn); },
       "is-active otel-process-metrics\n", "restart otel-process-metrics\n",
       "Restarted otel-process-metrics (changed: confinement.conf)\n"},
      // Services that an installer from before the drop-ins started, which
      // recorded no drop-in: every one takes up its confinement.
      {"an earlier install without drop-ins",
       [] {
         for (const auto& drop_in : {kCollectorDropIn, kResponderDropIn, kLoggerDropIn}) {
           ForgetInRecords(drop_in);
         }
       },
       kAsks, "restart otel-custom-metrics\nrestart otel-process-metrics\nrestart otel-collector\n",
       "Restarted otel-custom-metrics (changed: confinement.conf)\n"
       "Restarted otel-process-metrics (changed: confinement.conf)\n"
       "Restarted otel-collector (changed: confinement.conf)\n"},
      // "start" brings a stopped service up on the new inputs by itself.
      {"a stopped service is only started",
       [] {
         WriteFileOrDie(kEnvFile, "GATEWAY_TOKEN=B\n");
         WriteFileOrDie(kActive, "otel-collector\n");
       },
       "is-active otel-custom-metrics\nis-active otel-collector\n", "restart otel-collector\n",
       "Restarted otel-collector (changed: otel-collector.env)\n"},
      // A host that an installer without records set up: every service that
      // runs is restarted once, for all its inputs.
      {"no records", [] { std::filesystem::remove_all(std::string(kDataDir)); }, kAsks,
       "restart otel-custom-metrics\nrestart otel-process-metrics\nrestart otel-collector\n",
       "Restarted otel-custom-metrics (changed: custom-metrics-server.sh, otel-collector.env, "
       "otel-custom-metrics.service, confinement.conf)\n"
       "Restarted otel-process-metrics (changed: process-metrics-logger.sh, "
       "otel-process-metrics.service, confinement.conf)\n"
       "Restarted otel-collector (changed: otelcol-contrib, config.yaml, journalctl, "
       "otel-collector.env, otel-collector.service, confinement.conf)\n"},
      // An input that the record does not name (one added since), a
      // malformed line and a digest in capitals count as differing.
      {"a record without the configuration's line",
       [=] {
         std::string text = ReadFileOrDie(collector_record);
         text.erase(text.find(Sha256(kConfigFile)), 64 + 2 + kConfigFile.size() + 1);
         WriteFileOrDie(collector_record, text);
       },
       "is-active otel-collector\n", "restart otel-collector\n",
       "Restarted otel-collector (changed: config.yaml)\n"},
      {"a malformed record",
       [=] {
         std::string text = ReadFileOrDie(collector_record);
         text.replace(text.find("  " + kEnvFile), 2, " ");  // one space
         const std::size_t unit = text.find(Sha256(kCollectorUnit));
         for (std::size_t i = unit; i < unit + 64; ++i)
           text[i] = static_cast<char>(std::toupper(text[i]));
         WriteFileOrDie(collector_record, text);
       },
       "is-active otel-collector\n", "restart otel-collector\n",
       "Restarted otel-collector (changed: otel-collector.env, otel-collector.service)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    c.change();
    std::string out;
    auto result = Run(&out);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(out,
              "Setting up systemd service...\n" + c.lines + "Systemd services created and started\n");
    EXPECT_EQ(ReadIfPresent(kCalls), c.asks + Runs(7) + c.restarts);
    // Once restarted, the services are recorded as running with what is on
    // disk: the next run has nothing to restart.
    ::unlink(kCalls.c_str());
    WriteFileOrDie(kActive, kAllRunning);
    ASSERT_TRUE(Run(&out).has_value());
    EXPECT_EQ(out, "Setting up systemd service...\nSystemd services created and started\n");
    EXPECT_EQ(ReadIfPresent(kCalls), Runs(7));
  }
}

// A record that can be neither read nor replaced: the service counts as
// running with other inputs, and the step ends with the write's error.
TEST_F(RestartTest, ARecordThatCannotBeWrittenEndsTheStep) {
  const std::string record = kRecordDir + "otel-collector.inputs.sha256";
  std::filesystem::remove(record);
  std::filesystem::create_directory(record);
  std::string out;
  auto result = Run(&out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "failed to record the inputs of otel-collector: open " + record + ": is a directory");
  EXPECT_EQ(out,
            "Setting up systemd service...\n"
            "Restarted otel-collector (changed: otelcol-contrib, config.yaml, journalctl, "
            "otel-collector.env, otel-collector.service, confinement.conf)\n");
  EXPECT_EQ(ReadIfPresent(kCalls), "is-active otel-collector\n" + Runs(7) + "restart otel-collector\n");
}

// A service that the run itself brought up runs with the inputs on disk:
// it is recorded right after its start, and a later failure in the same
// run owes it no restart.
TEST_F(SystemdUnitsTest, AServiceStartedByTheRunIsRecordedAtOnce) {
  WriteInputs();
  WriteFileOrDie(kFailOn, "start otel-collector");
  std::string out;
  auto result = Run(&out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed to start collector service: exit status 1");

  ::unlink(kFailOn.c_str());
  ::unlink(kCalls.c_str());
  WriteFileOrDie(kActive, "otel-custom-metrics\notel-process-metrics\n");
  ASSERT_TRUE(Run(&out).has_value());
  EXPECT_EQ(out, "Setting up systemd service...\nSystemd services created and started\n");
  EXPECT_EQ(ReadIfPresent(kCalls), "is-active otel-collector\n" + Runs(7));
}

TEST_F(SystemdUnitsTest, AFirstInstallStartsWithoutRestarting) {
  WriteInputs();
  std::string out;
  ASSERT_TRUE(Run(&out).has_value());
  EXPECT_EQ(out, "Setting up systemd service...\nSystemd services created and started\n");
  EXPECT_EQ(ReadIfPresent(kCalls), kAsks + Runs(7));
}

// A run that wrote new inputs and then failed before restarting a service
// (at a systemctl run or at the restart itself) leaves that service owed a
// restart, which the next run, with nothing left to write, still makes.
TEST_F(RestartTest, ARestartOwedOutlivesTheRunThatFailedBeforeIt) {
  struct Case {
    std::string failing;
    std::string error;
    std::string lines;     // printed before the failure
    std::size_t runs;      // the systemctl runs of the table made
    std::string restarts;  // the restart runs before the failure
    std::string next;      // what the next run prints after restarting
  };
  const std::string both =
      "Restarted otel-custom-metrics (changed: otel-collector.env)\n"
      "Restarted otel-collector (changed: otel-collector.env)\n";
  const Case cases[] = {
      {"restart otel-custom-metrics", "failed to restart otel-custom-metrics: exit status 1", "", 7,
       "restart otel-custom-metrics\n", both},
      {"restart otel-collector", "failed to restart otel-collector: exit status 1",
       "Restarted otel-custom-metrics (changed: otel-collector.env)\n", 7,
       "restart otel-custom-metrics\nrestart otel-collector\n",
       "Restarted otel-collector (changed: otel-collector.env)\n"},
      {"daemon-reload", "failed to reload systemd: exit status 1", "", 1, "", both},
      {"start otel-collector", "failed to start collector service: exit status 1", "", 7, "", both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    SetUp();
    WriteFileOrDie(kEnvFile, "GATEWAY_TOKEN=B\n");
    WriteFileOrDie(kFailOn, c.failing);
    std::string out;
    auto result = Run(&out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(out, "Setting up systemd service...\n" + c.lines);
    EXPECT_EQ(ReadIfPresent(kCalls),
              "is-active otel-custom-metrics\nis-active otel-collector\n" + Runs(c.runs) + c.restarts);

    ::unlink(kFailOn.c_str());
    ASSERT_TRUE(Run(&out).has_value());
    EXPECT_EQ(out, "Setting up systemd service...\n" + c.next + "Systemd services created and started\n");
  }
}

}  // namespace
}  // namespace talvorn::installer
