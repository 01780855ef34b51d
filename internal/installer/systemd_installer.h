#pragma once

#include <set>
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
  // (the token step's error unchanged); an interrupt received during any
  // step, the closing ones included, ends the run after that step with the
  // step's words around InterruptError(). Nothing is rolled back.
  [[nodiscard]] Result<> Deploy();

  // Fetches the release archive for `arch`, verifies its SHA-256 digest and
  // installs the executable under InstallDir/bin, linked from
  // /usr/local/bin/otelcol-contrib, recording both digests beside it
  // (collector_record.h). On a host with such a record it fetches the
  // checksums file first: when that still lists the recorded archive and the
  // executable is unchanged, it only makes sure of the link and prints one
  // line instead of three.
  [[nodiscard]] Result<> downloadBinary(const std::string& arch);

  // Makes sure the service account "otel" exists.
  [[nodiscard]] Result<> createServiceUser();

  // Writes the environment file, the collector configuration, the two helper
  // programs and the log directory.
  [[nodiscard]] Result<> generateConfig(const std::string& entity_id);

  // Writes the three unit files and their confinement drop-ins, then
  // reloads, enables and starts them. Then restarts, in the order they were
  // started, each service that was already active when the step began and
  // whose inputs on disk differ from those it was last started with (its
  // record under the data directory), or that this run put in place with
  // new content, printing "Restarted UNIT (changed: FILES)", and records
  // each service's inputs once it runs with them.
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

 private:
  // Prints the configuration summary and the identity line, which tells a
  // reinstallation (the entity file existed before the run) from a first
  // install.
  void printSummary(const std::string& entity_id, bool entity_file_existed);

  // The services' inputs that this run put in place with another content
  // than it found on disk. Their services are restarted even where the
  // record already holds the new content: a file edited by hand and put back
  // here may have been run in its edited form by a restart in between.
  std::set<std::string> replaced_;
};

inline SystemdInstaller NewSystemdInstaller(Config& config) { return SystemdInstaller(config); }

}  // namespace talvorn::installer
