// The verifyInstallation step: is the collector running, and is its health
// endpoint answering.
#include "internal/installer/verify_installation.h"

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "internal/installer/runner.h"
#include "internal/installer/systemd_installer.h"

namespace talvorn::installer {
namespace {

void Sleep(std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }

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

  const CommandOutput state = RunCommand("systemctl", {"is-active", "otel-collector"});
  if (!state.status || state.text != "active\n") {
    std::printf("Service failed to start\n");
    (void)RunCommandWithOutput("systemctl", {"status", "otel-collector", "--no-pager"});
    return Fail("service is not active");
  }
  std::printf("Service is running\n");
  Pause()(std::chrono::seconds(5));

  if (RunCommandWithOutput("curl", {"-sf", "http://localhost:13133/"})) {
    std::printf("Health check endpoint is responding\n");
  } else {
    std::printf("Warning: Health check endpoint not responding yet (may need more time)\n");
  }
  return {};
}

}  // namespace talvorn::installer
