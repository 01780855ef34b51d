#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/installer/config.h"

namespace talvorn::installer {

// The installer: its methods are the deployment steps, each reading the
// run's settings through `config`. It refers to the Config; the caller owns
// it and keeps it alive for as long as the installer is used. Each step is
// defined in the source file named after it (downloadBinary in
// download_binary.cpp, and so on); Deploy, which runs them, in
// systemd_installer.cpp.
class SystemdInstaller {
 public:
  explicit SystemdInstaller(Config& settings) : config(settings) {}

  // Runs every step in order, printing the progress report. Stops at the
  // first failing step and returns its error wrapped with the step's words
  // (the token step's error unchanged). Nothing is rolled back.
  [[nodiscard]] Result<> Deploy();

  // Fetches the release archive for `arch`, verifies its SHA-256 digest and
  // installs the executable under InstallDir/bin, linked from
  // /usr/local/bin/otelcol-contrib, recording both digests beside it
  // (collector_record.h). On a host with such a record it fetches the
  // checksums file first: when that still lists the recorded archive and the
  // executable is unchanged, it only makes sure of the link, prints one line
  // instead of three and leaves `changed.executable` false.
  [[nodiscard]] Result<> downloadBinary(const std::string& arch);

  // Makes sure the service account "otel" exists.
  [[nodiscard]] Result<> createServiceUser();

  // Writes the environment file, the collector configuration, the two helper
  // programs and the log directory.
  [[nodiscard]] Result<> generateConfig(const std::string& entity_id);

  // Writes the three unit files and their confinement drop-ins, then
  // reloads, enables and starts them.
  // Then restarts, in the order they were started, each service that was
  // already active when the step began and whose inputs this run changed
  // (as recorded in `changed`), printing "Restarted UNIT (changed: FILES)".
  [[nodiscard]] Result<> setupSystemdService();

  // Fails with "service is not active" unless the collector is running.
  [[nodiscard]] Result<> verifyInstallation();

  // Probes the gateway; reports problems as warnings only.
  void checkConnectivity();

  // Sends one empty export to the gateway, with the token when there is one,
  // and prints the one line that says whether the gateway accepted it.
  // Never fails the deployment.
  void sendTestExport();

  // Prints the closing status block.
  void showStatus();

  Config& config;

  // The files of this run whose new content differs from what was on disk
  // before (a new file counts as changed), as the steps that write them
  // record it.
  struct ChangedFiles {
    bool executable = false;        // otelcol-contrib (its SHA-256)
    bool collector_config = false;  // config.yaml
    bool environment = false;       // otel-collector.env
    bool responder_script = false;  // custom-metrics-server.sh
    bool logger_script = false;     // process-metrics-logger.sh
    bool collector_unit = false;    // otel-collector.service
    bool responder_unit = false;    // otel-custom-metrics.service
    bool logger_unit = false;       // otel-process-metrics.service
    // The drop-ins UNIT.service.d/confinement.conf.
    bool collector_confinement = false;
    bool responder_confinement = false;
    bool logger_confinement = false;
  };
  ChangedFiles changed;
};

inline SystemdInstaller NewSystemdInstaller(Config& config) {
  return SystemdInstaller(config);
}

}  // namespace talvorn::installer
