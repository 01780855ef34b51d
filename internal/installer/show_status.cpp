// The showStatus step: the closing status block.
#include <cstdio>
#include <string>

#include "internal/installer/systemd_installer.h"
#include "internal/system/runner.h"

namespace talvorn::installer {

using system::RunCommandWithOutput;

// Deploy's last step, reached only when no earlier step ended the run.
void SystemdInstaller::showStatus() {
  // The parentheses matter: with braces, 50 and '=' would be taken as two characters and give
  // "2=".
  const std::string rule(50, '=');
  std::printf("\n%s\nSystemd Service Status\n%s\n\n", rule.c_str(), rule.c_str());
  (void)RunCommandWithOutput("systemctl", {"status", "otel-collector", "--no-pager"});
  // Reached whatever systemctl returned, so the commands are listed even when the status call
  // fails.
  std::printf("\n");
  std::printf("Useful Commands:\n");
  std::printf("  Service status: systemctl status otel-collector\n");
  std::printf("  Service logs:   journalctl -u otel-collector -f\n");
  std::printf("  Health check:   curl http://localhost:13133/\n");
  std::printf("  Metrics:        curl http://localhost:8888/metrics\n");
  std::printf("\n");
}

}  // namespace talvorn::installer
