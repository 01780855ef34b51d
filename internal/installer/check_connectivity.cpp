// The checkConnectivity step: one probe of the gateway's OTLP endpoint,
// reported as a warning only.
#include <cstdio>
#include <string>

#include "internal/installer/runner.h"
#include "internal/installer/systemd_installer.h"

namespace talvorn::installer {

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

}  // namespace talvorn::installer
