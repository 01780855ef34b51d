// The setupSystemdService step: the three unit files written, then
// reloaded, enabled and started.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/installer/config.h"
#include "internal/installer/files.h"
#include "internal/installer/runner.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/units.h"

namespace talvorn::installer {

Result<> SystemdInstaller::setupSystemdService() {
  std::printf("Setting up systemd service...\n");

  const std::string unit_dir(kUnitDir);
  if (auto r = WriteFile(unit_dir + "/otel-collector.service",
                         CollectorUnitText(config.InstallDir, config.ConfigDir), 0644);
      !r) {
    return Wrap("failed to write main service file", r.error());
  }
  if (auto r = WriteFile(unit_dir + "/otel-custom-metrics.service",
                         ResponderUnitText(config.InstallDir), 0644);
      !r) {
    return Wrap("failed to write metrics service file", r.error());
  }
  if (auto r = WriteFile(unit_dir + "/otel-process-metrics.service",
                         LoggerUnitText(config.InstallDir), 0644);
      !r) {
    return Wrap("failed to write process metrics service file", r.error());
  }

  // The helpers come up before the collector, each enabled then started
  // before the next one is touched.
  struct Run {
    std::vector<std::string> args;
    const char* failure;
  };
  const Run runs[] = {
      {{"daemon-reload"}, "failed to reload systemd"},
      {{"enable", "otel-custom-metrics"}, "failed to enable metrics service"},
      {{"start", "otel-custom-metrics"}, "failed to start metrics service"},
      {{"enable", "otel-process-metrics"}, "failed to enable process metrics service"},
      {{"start", "otel-process-metrics"}, "failed to start process metrics service"},
      {{"enable", "otel-collector"}, "failed to enable collector service"},
      {{"start", "otel-collector"}, "failed to start collector service"},
  };
  for (const Run& run : runs) {
    if (auto r = RunCommandWithOutput("systemctl", run.args); !r) {
      return Wrap(run.failure, r.error());
    }
  }

  std::printf("Systemd services created and started\n");
  return {};
}

}  // namespace talvorn::installer
