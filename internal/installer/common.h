#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.h"

namespace talvorn::installer {

// The settings of one installation run. The entry point fills it once; only
// ResolveGatewayToken changes it afterwards (GatewayToken, from empty to the
// exchanged token).
struct Config {
  std::string Gateway;           // host name or address, optionally ":port"
  std::string OU;                // organizational unit, used as plain text
  std::string ClusterName;       // empty: worked out when the files are written
  std::string CollectorVersion;  // release of the collector to install
  std::string InstallDir;        // absolute, no trailing "/"
  std::string ConfigDir;         // absolute, no trailing "/"
  std::string GatewayToken;      // empty: no bearer authentication
  std::string APIKeyID;          // non-empty (and no token): exchange it
  std::string APIKeySecret;

  // With an API key identifier and no ready token, exchanges the key pair
  // for a gateway token and stores it in GatewayToken. Otherwise does
  // nothing. Errors read "failed to exchange API key for token: ...".
  [[nodiscard]] Result<> ResolveGatewayToken();
};

// The settings every run starts from, before the command line fills in the
// rest.
inline constexpr std::string_view kCollectorVersion = "0.113.0";
inline constexpr std::string_view kDefaultInstallDir = "/opt/otel-collector";
inline constexpr std::string_view kDefaultConfigDir = "/etc/otel-collector";

// Fixed places on the host.
inline constexpr std::string_view kDataDir = "/var/lib/tvn-collector-agent";
inline constexpr std::string_view kEntityFile =
    "/var/lib/tvn-collector-agent/entity_id";
inline constexpr std::string_view kLogDir = "/var/log/otel-collector";
inline constexpr std::string_view kSystemLink = "/usr/local/bin/otelcol-contrib";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// Runs `program` with `args` (an argument vector: no shell, no splitting, no
// expansion), standard input from /dev/null, the installer's environment and
// working directory, and waits for it with no time limit. A name without
// "/" is looked up in PATH. Standard output and standard error go to one
// capture, in the order the child wrote them, and that text is returned
// beside the outcome, even when the run failed (empty if it never started).
// The error is none exactly when the child started and exited with status 0;
// otherwise it reads:
//   exec: "NAME": executable file not found in $PATH
//   exit status N
//   signal: NAME[ (core dumped)]
//   or the system's description of another start failure.
// A program named exactly "kubectl" also gets KUBECONFIG set to what
// findKubeconfig finds, when it finds something.
struct CommandOutput {
  std::string text;
  Result<> status;
};
[[nodiscard]] CommandOutput RunCommand(const std::string& program,
                                       const std::vector<std::string>& args);

// As RunCommand, but the child writes straight to the installer's own
// standard output and standard error. Flushes the installer's own buffered
// output first, so the terminal shows everything in the order it happened.
[[nodiscard]] Result<> RunCommandWithOutput(const std::string& program,
                                            const std::vector<std::string>& args);

// As RunCommandWithOutput, but the child's standard error goes to /dev/null.
[[nodiscard]] Result<> RunCommandDiscardingStderr(
    const std::string& program, const std::vector<std::string>& args);

// The kubeconfig a kubectl run should use: KUBECONFIG; the sudo user's
// (SUDO_HOME, then /home/SUDO_USER), announced on standard error; HOME's;
// /etc/kubernetes/admin.conf; /root/.kube/config. Empty when none exists.
std::string findKubeconfig();

// True when stat(2) of `path` (following links) succeeds.
bool FileExists(const std::string& path);

// Replaces the content of `path` with `text` so that a reader, a crash or a
// power loss sees either the old content or the new one, never a mix: the
// text goes to a hidden staging file beside the target, which is flushed to
// disk and renamed over it, and the directory is flushed too. A new file gets
// `mode` less the umask; an existing one keeps its mode and owner. Where
// `path` is a symbolic link, the file it points to is replaced and the link
// stays. A file whose content already equals `text` is left untouched.
// Staging files of this target that a killed run left behind are removed.
// An existing target that is neither a regular file nor a directory (a
// device) is written in place. Returns whether the content changed (true for
// a new file). Errors name `path` and the failing call: "open PATH: ...",
// "write PATH: ...", "rename PATH: ..."; on failure the old content is intact
// and no staging file remains.
[[nodiscard]] Result<bool> WriteFile(const std::string& path, std::string_view text,
                                     mode_t mode);

// The whole content of `path`. Errors read "open PATH: ..." or
// "read PATH: ..." (a directory gives "read PATH: is a directory").
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Creates `path` and any missing parents with `mode` (less the umask).
// Existing directories are left as they are.
[[nodiscard]] Result<> MakeDirectories(const std::string& path, mode_t mode);

// Joins two path pieces with one "/" and cleans the result (no doubled or
// trailing separators, no "." pieces; ".." resolved lexically).
std::string JoinPath(std::string_view dir, std::string_view name);

// The architecture word of the release archive for the processor this
// program was built for: "amd64" or "arm64"; any other build target gives
// "unsupported architecture: NAME".
[[nodiscard]] Result<std::string> DetectArchitecture();

}  // namespace talvorn::installer
