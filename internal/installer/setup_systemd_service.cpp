// The setupSystemdService step: the three unit files and their confinement
// drop-ins written, then reloaded, enabled and started, and the services
// that were already running restarted where they run with other inputs than
// those on disk now.
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/installer/checksum.h"
#include "internal/installer/collector_record.h"
#include "internal/installer/config.h"
#include "internal/installer/confinement.h"
#include "internal/installer/inputs_record.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/units.h"
#include "internal/system/files.h"
#include "internal/system/runner.h"

namespace talvorn::installer {

using system::JoinPath;
using system::MakeDirectories;
using system::ReadFile;
using system::RunCommand;
using system::RunCommandWithOutput;
using system::WriteFile;

namespace {

// A file a service reads: its base name (as the restart line shows it) and
// its path.
struct Input {
  const char* name;
  std::string path;
};

// A service, in the order the step starts them, with its inputs in the
// order the restart line names them.
struct Service {
  const char* unit;
  std::vector<Input> inputs;
};

// A unit's drop-in folder, beside its unit file, and the installer's
// confinement drop-in in it.
std::string DropInDir(std::string_view unit) {
  return std::string(kUnitDir) + "/" + std::string(unit) + ".service.d";
}
std::string DropInPath(std::string_view unit) {
  return DropInDir(unit) + "/" + std::string(kConfinementName);
}

std::vector<Service> Services(const Config& config) {
  const std::string unit_dir(kUnitDir);
  const std::string environment = JoinPath(config.ConfigDir, "otel-collector.env");
  return {
      {"otel-custom-metrics",
       {{"custom-metrics-server.sh", JoinPath(config.InstallDir, "custom-metrics-server.sh")},
        // The responder reads OU, entity identifier and host name from it.
        {"otel-collector.env", environment},
        {"otel-custom-metrics.service", unit_dir + "/otel-custom-metrics.service"},
        {"confinement.conf", DropInPath("otel-custom-metrics")}}},
      {"otel-process-metrics",
       {{"process-metrics-logger.sh", JoinPath(config.InstallDir, "process-metrics-logger.sh")},
        {"otel-process-metrics.service", unit_dir + "/otel-process-metrics.service"},
        {"confinement.conf", DropInPath("otel-process-metrics")}}},
      {"otel-collector",
       {{"otelcol-contrib", JoinPath(config.InstallDir, "bin/otelcol-contrib")},
        {"config.yaml", JoinPath(config.ConfigDir, "config.yaml")},
        {"journalctl", JoinPath(config.InstallDir, "libexec/journalctl")},
        {"otel-collector.env", environment},
        {"otel-collector.service", unit_dir + "/otel-collector.service"},
        {"confinement.conf", DropInPath("otel-collector")}}},
  };
}

// The SHA-256 digest of each input as it is on disk now; nothing for one
// that cannot be read. The collector executable's digest comes from the
// collector record, which the download step keeps true (it removes the
// record before it puts another executable in place), so that the large
// executable is not read again; without a record it is read.
std::vector<std::optional<std::string>> DigestsNow(const Service& service,
                                                   const std::string& install_dir) {
  std::vector<std::optional<std::string>> digests;
  for (const Input& input : service.inputs) {
    if (std::string_view(input.name) == "otelcol-contrib") {
      if (auto recorded = RecordedExecutableDigest(install_dir)) {
        digests.emplace_back(std::move(*recorded));
        continue;
      }
    }
    auto digest = FileSHA256(input.path);
    digests.push_back(digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt);
  }
  return digests;
}

// What a service was last started with: its inputs record (inputs_record.h).
std::string RecordPath(const Service& service) {
  return JoinPath(kDataDir, std::string(service.unit) + ".inputs.sha256");
}

std::string FormatRecord(const Service& service, const std::vector<std::optional<std::string>>& digests) {
  std::string text;
  for (std::size_t i = 0; i < service.inputs.size(); ++i) {
    const std::optional<std::string>& digest = digests[i];
    if (!digest) continue;  // unreadable now: the next run restarts for it
    text.append(*digest).append("  ").append(service.inputs[i].path).append("\n");
  }
  return text;
}

// The names of the inputs the service does not run with as they are now,
// comma and space separated in the table's order; empty when none. A
// service's record tells what it was last started with, by any run: a run
// that wrote an input and then stopped (killed, interrupted, a failing
// systemctl) leaves the record behind the files, and whichever run comes
// next finds the difference, which what a run itself changed cannot tell.
// Digests rather than change times: a copy or a restore from backup does not
// keep change times, and a clock step would make them lie. No record, or one
// that cannot be read, counts every input as changed: a host that an older
// installer set up is restarted once and recorded. An input that this run
// replaced counts as changed whatever the record says (`replaced`).
std::string ChangedNames(const Service& service, const std::vector<std::optional<std::string>>& digests,
                         const std::set<std::string>& replaced) {
  auto text = ReadFile(RecordPath(service));
  const std::map<std::string, std::string> recorded =
      text ? ParseInputsRecord(*text) : std::map<std::string, std::string>();
  std::string names;
  for (std::size_t i = 0; i < service.inputs.size(); ++i) {
    const std::optional<std::string>& digest = digests[i];
    const auto line = recorded.find(service.inputs[i].path);
    const bool as_recorded = digest && line != recorded.end() && line->second == *digest;
    if (as_recorded && !replaced.contains(service.inputs[i].path)) continue;
    if (!names.empty()) names += ", ";
    names += service.inputs[i].name;
  }
  return names;
}

// Writes the three unit files, adding to `replaced` each that this run gave
// another content. Errors read "failed to write main service file" and so
// on, per unit.
Result<> WriteUnits(const Config& config, std::set<std::string>& replaced) {
  const std::string unit_dir(kUnitDir);
  const struct {
    std::string path;
    std::string text;
    const char* failure;
  } units[] = {
      {unit_dir + "/otel-collector.service", CollectorUnitText(config.InstallDir, config.ConfigDir),
       "failed to write main service file"},
      {unit_dir + "/otel-custom-metrics.service", ResponderUnitText(config.InstallDir),
       "failed to write metrics service file"},
      {unit_dir + "/otel-process-metrics.service", LoggerUnitText(config.InstallDir),
       "failed to write process metrics service file"},
  };
  for (const auto& unit : units) {
    auto written = WriteFile(unit.path, unit.text, 0644);
    if (!written) return Wrap(unit.failure, written.error());
    if (*written) replaced.insert(unit.path);
  }
  return {};
}

// Writes each unit's confinement, in a drop-in beside it, adding to
// `replaced` each that this run gave another content; other drop-ins in the
// folder are the administrator's and stay as they are. Errors read "failed
// to write main service drop-in" and so on, per unit.
Result<> WriteDropIns(std::set<std::string>& replaced) {
  struct DropIn {
    const char* unit;
    std::string_view text;
    const char* failure;
  };
  const DropIn drop_ins[] = {
      {"otel-collector", CollectorConfinementText(), "failed to write main service drop-in"},
      {"otel-custom-metrics", ResponderConfinementText(), "failed to write metrics service drop-in"},
      {"otel-process-metrics", LoggerConfinementText(),
       "failed to write process metrics service drop-in"},
  };
  for (const DropIn& drop_in : drop_ins) {
    if (auto made = MakeDirectories(DropInDir(drop_in.unit), 0755); !made) {
      return Wrap(drop_in.failure, made.error());
    }
    const std::string path = DropInPath(drop_in.unit);
    auto written = WriteFile(path, drop_in.text, 0644);
    if (!written) return Wrap(drop_in.failure, written.error());
    if (*written) replaced.insert(path);
  }
  return {};
}

// The services and, per service, the digests of its inputs now and the
// names of the changed inputs it is to be restarted for (empty: no restart).
struct RestartPlan {
  std::vector<Service> services;
  std::vector<std::vector<std::optional<std::string>>> digests;
  std::vector<std::string> restart_for;
};

// A service is restarted when it is running and its inputs differ from
// those it was started with (ChangedNames), which is asked before anything
// is started: a service that "start" brings up takes the inputs as they
// are. Runs "systemctl is-active" for each service with changed inputs.
RestartPlan PlanRestarts(const Config& config, const std::set<std::string>& replaced) {
  RestartPlan plan{.services = Services(config), .digests = {}, .restart_for = {}};
  for (const Service& service : plan.services) {
    plan.digests.push_back(DigestsNow(service, config.InstallDir));
    std::string names = ChangedNames(service, plan.digests.back(), replaced);
    if (!names.empty() && !RunCommand("systemctl", {"is-active", service.unit}).status) {
      names.clear();
    }
    plan.restart_for.push_back(std::move(names));
  }
  return plan;
}

// Writes service `i`'s record of the inputs it now runs with. The error
// reads "failed to record the inputs of UNIT".
Result<> RecordInputs(const RestartPlan& plan, std::size_t i) {
  const Service& service = plan.services[i];
  if (auto r = WriteFile(RecordPath(service), FormatRecord(service, plan.digests[i]), 0600); !r) {
    return Wrap("failed to record the inputs of " + std::string(service.unit), r.error());
  }
  return {};
}

// Reloads systemd, then enables and starts the helpers before the
// collector, each enabled then started before the next one is touched, and
// records each started service that is not to be restarted. Errors read
// "failed to reload systemd", "failed to enable metrics service" and so on.
Result<> StartServices(const RestartPlan& plan) {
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
    if (run.args[0] != "start") continue;
    for (std::size_t i = 0; i < plan.services.size(); ++i) {
      if (run.args[1] != plan.services[i].unit || !plan.restart_for[i].empty()) continue;
      if (auto r = RecordInputs(plan, i); !r) return r;
    }
  }
  return {};
}

// Restarts each service the plan names, in the order they were started
// ("start" leaves a running service as it is: restarted, it takes up the
// new inputs), printing "Restarted UNIT (changed: FILES)", then records its
// inputs. The error reads "failed to restart UNIT".
Result<> RestartChanged(const RestartPlan& plan) {
  for (std::size_t i = 0; i < plan.services.size(); ++i) {
    if (plan.restart_for[i].empty()) continue;
    const std::string unit = plan.services[i].unit;
    if (auto r = RunCommandWithOutput("systemctl", {"restart", unit}); !r.status) {
      return Wrap("failed to restart " + unit, r.status.error());
    }
    std::printf("Restarted %s (changed: %s)\n", unit.c_str(), plan.restart_for[i].c_str());
    if (auto r = RecordInputs(plan, i); !r) return r;
  }
  return {};
}

}  // namespace

Result<> SystemdInstaller::setupSystemdService() {
  std::printf("Setting up systemd service...\n");
  if (auto r = WriteUnits(config, replaced_); !r) return r;
  if (auto r = WriteDropIns(replaced_); !r) return r;
  const RestartPlan plan = PlanRestarts(config, replaced_);

  // A service's record is written once it runs with the inputs on disk:
  // after its "start" when it was not running (or ran with them already),
  // after its restart otherwise. A run that stops before leaves the old
  // record, and the next run restarts.
  if (auto r = MakeDirectories(std::string(kDataDir), 0750); !r) {
    return Wrap("failed to record the inputs of the services", r.error());
  }
  if (auto r = StartServices(plan); !r) return r;
  if (auto r = RestartChanged(plan); !r) return r;
  std::printf("Systemd services created and started\n");
  return {};
}

Result<> SystemdInstaller::recordCollectorInputs() {
  RestartPlan plan{.services = Services(config), .digests = {}, .restart_for = {}};
  for (std::size_t i = 0; i < plan.services.size(); ++i) {
    plan.digests.push_back(DigestsNow(plan.services[i], config.InstallDir));
    if (std::string_view(plan.services[i].unit) == "otel-collector") return RecordInputs(plan, i);
  }
  return {};
}

}  // namespace talvorn::installer
