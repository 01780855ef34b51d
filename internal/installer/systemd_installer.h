#pragma once

#include <optional>
#include <set>
#include <string>

#include "internal/base/error.h"
#include "internal/installer/config.h"
#include "internal/system/temporary_directory.h"

namespace talvorn::installer {

// The new executable while it waits for the configuration's check.
struct StagedCollector {
  system::TemporaryDirectory staging;
  std::string path;  // the executable in it
  std::string archive_digest;
  std::string arch;
};

// What a change of release replaced: its release, the executable (kept
// under another name beside the new one), the record and the
// configuration's text (none when there was no readable one).
struct PreviousCollector {
  std::string version;
  std::string kept_executable;
  std::string record_text;
  std::optional<std::string> config_text;
};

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
  // step's words around InterruptError(). A new executable is checked
  // against the configuration before it is put in place (it is unpacked by
  // the download step and switched to once validateCollectorConfig accepts
  // it). Nothing is rolled back, except on a change of release: a
  // collector that does not become healthy is replaced by the one it
  // replaced (verifyInstallation).
  [[nodiscard]] Result<> Deploy();

  // Fetches the release archive for `arch`, verifies its SHA-256 digest and
  // installs the executable under InstallDir/bin, linked from
  // /usr/local/bin/otelcol-contrib, recording both digests beside it
  // (collector_record.h). On a host with such a record it fetches the
  // checksums file first: when that still lists the recorded archive and the
  // executable is unchanged, it only makes sure of the link and prints one
  // line instead of three. It is stageCollector, then, when that unpacked
  // an executable, installStagedCollector and the line "Binary installed
  // successfully"; Deploy runs the two itself, with the configuration's
  // check between them.
  [[nodiscard]] Result<> downloadBinary(const std::string& arch);

  // downloadBinary up to the new executable, which it leaves in its staging
  // directory beside the installed one (staged_), printing the lines of the
  // download and "Installing binary...". A collector kept as it is stages
  // nothing.
  [[nodiscard]] Result<> stageCollector(const std::string& arch);

  // With a staged executable: renames it over the installed one, records
  // its digests and makes sure of the link. On a change of release (the
  // record names another one), the installed executable, the record and
  // the configuration are kept first (previous_), for verifyInstallation
  // to put back. Errors read "failed to install binary" and so on.
  [[nodiscard]] Result<> installStagedCollector();

  // With a staged executable: runs it as "otelcol-contrib validate" on the
  // configuration that generateConfig would write (written into the
  // staging directory), with the variables of the environment file it
  // would write as the only environment, as systemd gives them to the unit.
  // A refusal fails with "collector VERSION refused the configuration: "
  // and the collector's own words; nothing on the host has changed then.
  // Without one, does nothing.
  [[nodiscard]] Result<> validateCollectorConfig(const std::string& entity_id);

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
  // After a change of release (previous_), a collector that is not active,
  // or whose health endpoint does not answer, within the same waits is
  // replaced by the previous executable and configuration and restarted on
  // them, and the step fails naming both releases, after printing the new
  // one's last journal lines.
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

  std::optional<StagedCollector> staged_;

  std::optional<PreviousCollector> previous_;

  // The cluster name of the run, once worked out (generate_config.cpp).
  std::optional<std::string> cluster_name_;

  // The environment file's and the configuration's texts for this run.
  struct RenderedFiles {
    std::string environment;
    std::string document;
  };
  [[nodiscard]] Result<RenderedFiles> renderFiles(const std::string& entity_id);

  // verifyInstallation's put back, with the reason the new release failed.
  [[nodiscard]] Result<> putBackPreviousCollector(const std::string& reason);

  // Before a release older than `from` starts: removes the file log
  // receiver's kept offsets from the collector's storage folder, which a
  // release writes in its own format and an older one may refuse to read
  // (0.113.0 does not start on 0.166.0's), so that the process log is read
  // from its end again. Nothing for a release that is not older. Errors
  // read "unlink PATH: ..." (download_binary.cpp).
  [[nodiscard]] Result<> dropOffsetsForOlderRelease(const std::string& to, const std::string& from);

  // Records the inputs the collector service runs with now
  // (setup_systemd_service.cpp).
  [[nodiscard]] Result<> recordCollectorInputs();
};

inline SystemdInstaller NewSystemdInstaller(Config& config) { return SystemdInstaller(config); }

}  // namespace talvorn::installer
