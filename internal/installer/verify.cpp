// The last steps: is the collector running and healthy, can the gateway be
// reached, and the closing status block.
#include "internal/installer/verify.h"

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "internal/installer/systemd.h"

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

void SystemdInstaller::checkConnectivity() {
  std::printf("Testing connectivity to gateway collector...\n");
  const std::string url = "https://" + config.Gateway + "/v1/metrics";
  // The limit covers the whole probe; curl prints only the status code, with
  // no line end, and its complaints go nowhere. The address is the user's
  // text: --globoff keeps curl from reading braces and brackets in it as a
  // pattern of several addresses.
  const Result<> probe = RunCommandDiscardingStderr(
      "timeout",
      {"5", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--fail", "--globoff", url});
  if (probe) {
    std::printf("Gateway OTLP endpoint is reachable at https://%s\n", config.Gateway.c_str());
  } else {
    std::printf("Warning: Cannot reach gateway OTLP endpoint at https://%s\n", config.Gateway.c_str());
    std::printf("Warning: Ensure the gateway DNS and TLS are configured correctly\n");
  }
}

void SystemdInstaller::showStatus() {
  const std::string rule(50, '=');
  std::printf("\n%s\nSystemd Service Status\n%s\n\n", rule.c_str(), rule.c_str());
  (void)RunCommandWithOutput("systemctl", {"status", "otel-collector", "--no-pager"});
  std::printf("\n");
  std::printf("Useful Commands:\n");
  std::printf("  Service status: systemctl status otel-collector\n");
  std::printf("  Service logs:   journalctl -u otel-collector -f\n");
  std::printf("  Health check:   curl http://localhost:13133/\n");
  std::printf("  Metrics:        curl http://localhost:8888/metrics\n");
  std::printf("\n");
}

}  // namespace talvorn::installer
