// The generateConfig step: the files the services read (the environment
// file, the collector configuration, the two helper programs and the
// collector's journalctl), plus the log directory and the collector's
// storage folder, all handed to root.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/installer/collector_config.h"
#include "internal/installer/config.h"
#include "internal/installer/environment_file.h"
#include "internal/installer/scripts.h"
#include "internal/installer/systemd_installer.h"
#include "internal/system/files.h"
#include "internal/system/interrupt.h"
#include "internal/system/kubeconfig.h"
#include "internal/system/runner.h"

namespace talvorn::installer {

using system::CommandResult;
using system::FileExists;
using system::InterruptError;
using system::InterruptSignal;
using system::JoinPath;
using system::KubeconfigEnvironment;
using system::MakeDirectories;
using system::ModeChange;
using system::RemoveModeBits;
using system::RunCommand;
using system::RunCommandWithOutput;
using system::WriteFile;

namespace {

constexpr const char* kAdminKubeconfig = "/etc/kubernetes/admin.conf";

// The environment file may hold the gateway token: no access at all for
// other users, and no group member may rewrite it.
constexpr mode_t kEnvFileForbiddenBits = 0007 | 0020;

// The configured cluster name, else the current context of the cluster's
// admin kubeconfig when this host has one, else the default. Never fails,
// and prints nothing of its own: a host outside any cluster is the ordinary
// case. The kubectl run's kubeconfig discovery (findKubeconfig) may
// announce a sudo user's kubeconfig on standard error.
std::string ClusterName(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (FileExists(kAdminKubeconfig)) {
    const CommandResult context = RunCommand(
        "kubectl", {std::string("--kubeconfig=") + kAdminKubeconfig, "config", "current-context"},
        {.stop_on_interrupt = false, .environment = KubeconfigEnvironment()});
    if (context.status) {
      if (const std::string_view name = TrimSpace(context.text); !name.empty()) {
        return std::string(name);
      }
    }
  }
  return std::string(kDefaultClusterName);
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return "unknown";
  name[HOST_NAME_MAX] = '\0';
  return name;
}

Result<> ChownToRoot(const std::string& path) {
  return RunCommandWithOutput("chown", {"root:root", path}).status;
}

}  // namespace

Result<SystemdInstaller::RenderedFiles> SystemdInstaller::renderFiles(const std::string& entity_id) {
  if (!cluster_name_) cluster_name_ = ClusterName(config.ClusterName);
  auto env_text = BuildEnvironmentFile(config, HostName(), *cluster_name_, entity_id);
  if (!env_text) return Fail(env_text.error());
  return RenderedFiles{.environment = std::move(*env_text),
                       .document = GenerateOtelConfig(!config.GatewayToken.empty(), config.SecretWords,
                                                      config.CollectorVersion)};
}

Result<> SystemdInstaller::validateCollectorConfig(const std::string& entity_id) {
  if (!staged_) return {};
  auto rendered = renderFiles(entity_id);
  if (!rendered) return Wrap("failed to write env file", rendered.error());
  // Beside the staged executable, in its root-only staging directory: the
  // environment file may hold the token.
  const std::string config_path = JoinPath(staged_->staging.path(), "config.yaml");
  if (auto r = WriteFile(config_path, rendered->document, 0600); !r) return Fail(r.error());
  std::vector<std::string> environment = EnvironmentEntries(rendered->environment);
  // systemd's own search path for a unit's programs.
  environment.insert(environment.begin(),
                     "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  const CommandResult validated = RunCommand(
      staged_->path, {"validate", "--config=" + config_path},
      {.stop_on_interrupt = true, .environment = std::move(environment), .environment_only = true});
  if (InterruptSignal() != 0) return Fail(InterruptError());
  if (!validated.status) {
    const std::string_view words = TrimSpace(validated.text);
    return Fail("collector " + config.CollectorVersion + " refused the configuration (" +
                validated.status.error().message() + ")" + (words.empty() ? "" : ": ") +
                std::string(words));
  }
  return {};
}

Result<> SystemdInstaller::generateConfig(const std::string& entity_id) {
  std::printf("Generating configuration...\n");

  if (auto r = MakeDirectories(config.ConfigDir, 0750); !r) {
    return Wrap("failed to create config dir", r.error());
  }

  auto rendered = renderFiles(entity_id);
  if (!rendered) return Wrap("failed to write env file", rendered.error());

  const std::string env_path = JoinPath(config.ConfigDir, "otel-collector.env");
  // Tightened before the new text goes in, so the token never sits in a file
  // that others can read. An existing file otherwise keeps its mode.
  auto tightened = RemoveModeBits(env_path, kEnvFileForbiddenBits);
  if (!tightened) return Wrap("failed to write env file", tightened.error());
  if (const std::optional<ModeChange> change = *tightened; change.has_value()) {
    std::printf("Warning: tightened permissions of %s from %04o to %04o\n", env_path.c_str(),
                static_cast<unsigned>(change->from), static_cast<unsigned>(change->to));
  }
  auto env_written = WriteFile(env_path, rendered->environment, 0640);
  if (!env_written) return Wrap("failed to write env file", env_written.error());
  if (*env_written) replaced_.insert(env_path);
  if (auto r = ChownToRoot(env_path); !r) return Wrap("failed to chown env file", r.error());

  const std::string config_path = JoinPath(config.ConfigDir, "config.yaml");
  auto config_written = WriteFile(config_path, rendered->document, 0644);
  if (!config_written) return Wrap("failed to write config file", config_written.error());
  if (*config_written) replaced_.insert(config_path);
  if (auto r = ChownToRoot(config_path); !r) return Wrap("failed to chown config file", r.error());
  // The directory is handed over last, as it is given (not cleaned).
  if (auto r = ChownToRoot(config.ConfigDir); !r) {
    return Wrap("failed to chown config dir", r.error());
  }

  const std::string responder_path = JoinPath(config.InstallDir, "custom-metrics-server.sh");
  auto responder_written = WriteFile(responder_path, kCustomMetricsServerScript, 0755);
  if (!responder_written) {
    return Wrap("failed to write metrics script", responder_written.error());
  }
  if (*responder_written) replaced_.insert(responder_path);
  const std::string logger_path = JoinPath(config.InstallDir, "process-metrics-logger.sh");
  auto logger_written = WriteFile(logger_path, kProcessMetricsLoggerScript, 0755);
  if (!logger_written) {
    return Wrap("failed to write process metrics script", logger_written.error());
  }
  if (*logger_written) replaced_.insert(logger_path);
  const std::string libexec_dir = JoinPath(config.InstallDir, "libexec");
  if (auto r = MakeDirectories(libexec_dir, 0755); !r) {
    return Wrap("failed to write journalctl script", r.error());
  }
  const std::string journalctl_path = JoinPath(libexec_dir, "journalctl");
  auto journalctl_written = WriteFile(journalctl_path, kJournalctlScript, 0755);
  if (!journalctl_written) {
    return Wrap("failed to write journalctl script", journalctl_written.error());
  }
  if (*journalctl_written) replaced_.insert(journalctl_path);

  const std::string log_dir(kLogDir);
  if (auto r = MakeDirectories(log_dir, 0755); !r) {
    return Wrap("failed to create process log dir", r.error());
  }
  if (auto r = ChownToRoot(log_dir); !r) return Wrap("failed to chown process log dir", r.error());

  // What the collector keeps there (its place in the journal and the
  // process log, its queue while the gateway is away) stays over a rerun;
  // only the folder's owner and mode are set again.
  const std::string storage_dir(kStorageDir);
  if (auto r = MakeDirectories(storage_dir, 0700); !r) {
    return Wrap("failed to create storage dir", r.error());
  }
  if (auto r = ChownToRoot(storage_dir); !r) return Wrap("failed to chown storage dir", r.error());
  if (::chmod(storage_dir.c_str(), 0700) != 0) {
    return Wrap("failed to chmod storage dir", SystemError("chmod", storage_dir, errno));
  }

  std::printf("Configuration created\n");
  return {};
}

}  // namespace talvorn::installer
