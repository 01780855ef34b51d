// The verifyInstallation step: is the collector running, and is its health
// endpoint answering.
#include "internal/installer/verify_installation.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>

#include "internal/installer/collector_record.h"
#include "internal/installer/systemd_installer.h"
#include "internal/net/https_client.h"
#include "internal/system/files.h"
#include "internal/system/interrupt.h"
#include "internal/system/runner.h"

namespace talvorn::installer {

using net::ReleaseStallBounds;
using net::StallBounds;
using system::CommandResult;
using system::InterruptError;
using system::InterruptSignal;
using system::JoinPath;
using system::RunCommand;
using system::RunCommandWithOutput;
using system::RunEnd;
using system::SleepUnlessInterrupted;
using system::SyncDirectory;
using system::WriteFile;

namespace {

// How many of the new release's journal lines a put back shows.
constexpr int kJournalLines = 20;

void Sleep(std::chrono::seconds duration) { SleepUnlessInterrupted(duration); }

VerificationPause& Pause() {
  static VerificationPause pause = Sleep;
  return pause;
}

}  // namespace

VerificationPause SetVerificationPause(VerificationPause pause) {
  if (!pause) pause = Sleep;
  return std::exchange(Pause(), std::move(pause));
}

Result<> SystemdInstaller::verifyInstallation() {
  std::printf("Verifying systemd installation...\n");
  Pause()(std::chrono::seconds(3));
  if (InterruptSignal() != 0) return Fail(InterruptError());

  const CommandResult state = RunCommand("systemctl", {"is-active", "otel-collector"});
  // A query that never ran says nothing about the service: this host has no
  // usable systemctl, which is not a collector that failed to start.
  if (state.end == RunEnd::kNotStarted) {
    return Wrap("failed to query service state", state.status.error());
  }
  if (!state.status || state.text != "active\n") {
    std::printf("Service failed to start\n");
    (void)RunCommandWithOutput("systemctl", {"status", "otel-collector", "--no-pager"});
    if (previous_) return putBackPreviousCollector("service is not active");
    return Fail("service is not active");
  }
  std::printf("Service is running\n");
  Pause()(std::chrono::seconds(5));
  if (InterruptSignal() != 0) return Fail(InterruptError());

  // A collector that takes the connection and never answers must not hold
  // the run: the same bounds as the release downloads.
  // The collector's own address is never reached through a proxy; "-q"
  // (first) keeps a curlrc from naming one.
  const StallBounds bounds = ReleaseStallBounds();
  const CommandResult probe = RunCommandWithOutput(
      "curl",
      {"-q", "-sf", "--connect-timeout", std::to_string(bounds.connect.count()), "--speed-limit", "1",
       "--speed-time", std::to_string(bounds.idle.count()), "--proxy", "", "http://localhost:13133/"},
      {.stop_on_interrupt = true, .environment = {}});
  if (InterruptSignal() != 0) return Fail(InterruptError());
  if (probe.status) {
    std::printf("Health check endpoint is responding\n");
  } else if (previous_) {
    std::printf("Health check endpoint not responding\n");
    return putBackPreviousCollector("health check endpoint not responding");
  } else {
    std::printf("Warning: Health check endpoint not responding yet (may need more time)\n");
  }
  // The new release runs: the one it replaced is no longer needed.
  if (previous_) {
    (void)::unlink(previous_->kept_executable.c_str());
    previous_.reset();
  }
  return {};
}

Result<> SystemdInstaller::putBackPreviousCollector(const std::string& reason) {
  if (!previous_) return Fail(reason);
  const PreviousCollector previous = std::move(*previous_);
  previous_.reset();
  const std::string& version = config.CollectorVersion;
  // The new release's own words, before the restart adds the old one's.
  const CommandResult journal = RunCommand(
      "journalctl", {"-u", "otel-collector", "-n", std::to_string(kJournalLines), "--no-pager"});
  std::printf("The last lines of collector %s's journal:\n%s", version.c_str(), journal.text.c_str());
  if (!journal.text.empty() && !journal.text.ends_with('\n')) std::printf("\n");

  std::printf("Putting back collector %s...\n", previous.version.c_str());
  const std::string executable = JoinPath(config.InstallDir, "bin/otelcol-contrib");
  const std::string failed = "collector " + version + " did not become healthy (" + reason +
                             "), and putting back collector " + previous.version + " failed";
  // The record goes first, as a download does: it never names an
  // executable that is not there.
  const std::string record = CollectorRecordPath(config.InstallDir);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    return Wrap(failed, SystemError("unlink", record, errno));
  }
  if (::rename(previous.kept_executable.c_str(), executable.c_str()) != 0) {
    return Wrap(failed, SystemError("rename", previous.kept_executable + " " + executable, errno));
  }
  if (auto r = SyncDirectory(JoinPath(config.InstallDir, "bin")); !r) return Wrap(failed, r.error());
  if (auto r = WriteFile(record, previous.record_text, 0600); !r) return Wrap(failed, r.error());
  if (previous.config_text) {
    if (auto r = WriteFile(JoinPath(config.ConfigDir, "config.yaml"), *previous.config_text, 0644); !r) {
      return Wrap(failed, r.error());
    }
  }
  if (auto r = dropOffsetsForOlderRelease(previous.version, version); !r) return Wrap(failed, r.error());
  // The new release's quick exits may have used up the unit's start limit.
  (void)RunCommand("systemctl", {"reset-failed", "otel-collector"});
  if (auto r = RunCommandWithOutput("systemctl", {"restart", "otel-collector"}); !r.status) {
    return Wrap(failed, r.status.error());
  }
  if (auto r = recordCollectorInputs(); !r) return Wrap(failed, r.error());
  Pause()(std::chrono::seconds(3));
  const CommandResult state = RunCommand("systemctl", {"is-active", "otel-collector"});
  const bool active = state.status && state.text == "active\n";
  return Fail("collector " + version + " did not become healthy (" + reason + "): collector " +
              previous.version + " put back and restarted" + (active ? "" : ", but it is not active") +
              "; collector " + version + "'s last journal lines are above");
}

}  // namespace talvorn::installer
