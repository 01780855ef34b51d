// The verifyInstallation step: is the collector running, and is its health
// endpoint answering.
#include "internal/installer/verify_installation.h"

#include <cstdio>
#include <string>
#include <utility>

#include "internal/installer/systemd_installer.h"
#include "internal/net/https_client.h"
#include "internal/system/interrupt.h"
#include "internal/system/runner.h"

namespace talvorn::installer {

using net::ReleaseStallBounds;
using net::StallBounds;
using system::CommandResult;
using system::InterruptError;
using system::InterruptSignal;
using system::RunCommand;
using system::RunCommandWithOutput;
using system::RunEnd;
using system::SleepUnlessInterrupted;

namespace {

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
  } else {
    std::printf("Warning: Health check endpoint not responding yet (may need more time)\n");
  }
  return {};
}

}  // namespace talvorn::installer
