// The setupSystemdService step: the three unit files written, then
// reloaded, enabled and started, and the services that were already running
// restarted where this run changed what they read.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "internal/installer/config.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/units.h"
#include "internal/system/files.h"
#include "internal/system/runner.h"

namespace talvorn::installer {

using system::RunCommand;
using system::RunCommandWithOutput;
using system::WriteFile;

namespace {

// A file a service reads, by base name, and whether this run changed it.
struct Input {
  bool changed;
  const char* name;
};

// A service, in the order the step starts them, with its inputs.
struct Service {
  const char* unit;
  std::vector<Input> inputs;
};

std::vector<Service> Services(const SystemdInstaller::ChangedFiles& changed) {
  return {
      {"otel-custom-metrics",
       {{changed.responder_script, "custom-metrics-server.sh"},
        // The responder reads OU, entity identifier and host name from it.
        {changed.environment, "otel-collector.env"},
        {changed.responder_unit, "otel-custom-metrics.service"}}},
      {"otel-process-metrics",
       {{changed.logger_script, "process-metrics-logger.sh"},
        {changed.logger_unit, "otel-process-metrics.service"}}},
      {"otel-collector",
       {{changed.executable, "otelcol-contrib"},
        {changed.collector_config, "config.yaml"},
        {changed.environment, "otel-collector.env"},
        {changed.collector_unit, "otel-collector.service"}}},
  };
}

// The changed inputs' names, comma and space separated; empty when none.
std::string ChangedNames(const Service& service) {
  std::string names;
  for (const Input& input : service.inputs) {
    if (!input.changed) continue;
    if (!names.empty()) names += ", ";
    names += input.name;
  }
  return names;
}

}  // namespace

Result<> SystemdInstaller::setupSystemdService() {
  std::printf("Setting up systemd service...\n");

  const std::string unit_dir(kUnitDir);
  auto collector_written = WriteFile(unit_dir + "/otel-collector.service",
                                     CollectorUnitText(config.InstallDir, config.ConfigDir), 0644);
  if (!collector_written) {
    return Wrap("failed to write main service file", collector_written.error());
  }
  changed.collector_unit = *collector_written;
  auto responder_written = WriteFile(unit_dir + "/otel-custom-metrics.service",
                                     ResponderUnitText(config.InstallDir), 0644);
  if (!responder_written) {
    return Wrap("failed to write metrics service file", responder_written.error());
  }
  changed.responder_unit = *responder_written;
  auto logger_written = WriteFile(unit_dir + "/otel-process-metrics.service",
                                  LoggerUnitText(config.InstallDir), 0644);
  if (!logger_written) {
    return Wrap("failed to write process metrics service file", logger_written.error());
  }
  changed.logger_unit = *logger_written;

  // A service is restarted when this run changed its inputs and it was
  // already running, which is asked before anything is started: only a
  // service running from before this run can be running on replaced inputs.
  const std::vector<Service> services = Services(changed);
  std::vector<std::string> restart_for;  // per service: the changed inputs, or empty
  for (const Service& service : services) {
    std::string names = ChangedNames(service);
    if (!names.empty() && !RunCommand("systemctl", {"is-active", service.unit}).status) {
      names.clear();
    }
    restart_for.push_back(std::move(names));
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
    if (auto r = RunCommandWithOutput("systemctl", run.args); !r.status) {
      return Wrap(run.failure, r.status.error());
    }
  }

  // "start" leaves a running service as it is: restarted, it takes up the
  // new inputs.
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (restart_for[i].empty()) continue;
    const std::string unit = services[i].unit;
    if (auto r = RunCommandWithOutput("systemctl", {"restart", unit}); !r.status) {
      return Wrap("failed to restart " + unit, r.status.error());
    }
    std::printf("Restarted %s (changed: %s)\n", unit.c_str(), restart_for[i].c_str());
  }

  std::printf("Systemd services created and started\n");
  return {};
}

}  // namespace talvorn::installer
