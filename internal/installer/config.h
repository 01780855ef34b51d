#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/proxy.h"

namespace talvorn::installer {

// The settings of one installation run. The entry point fills it once; only
// ResolveGatewayToken changes it afterwards (GatewayToken, from empty to the
// exchanged token).
struct Config {
  std::string Gateway;           // host name or address, optionally ":port"
  std::string OU;                // organizational unit, used as plain text
  std::string ClusterName;       // empty: worked out when the files are written
  std::string CollectorVersion;  // release of the collector to install
  std::string ReleaseSite;       // "https://HOST[:PORT]"; empty: the built-in host
  std::string InstallDir;        // absolute, no trailing "/"
  std::string ConfigDir;         // absolute, no trailing "/"
  std::string GatewayToken;      // empty: no bearer authentication
  std::string APIKeyID;          // non-empty (and no token): exchange it
  std::string APIKeySecret;
  net::ProxySettings Proxy;              // no url: every connection is direct
  std::vector<std::string> SecretWords;  // added to the built-in sensitive words

  // With an API key identifier and no ready token, exchanges the key pair
  // for a gateway token and stores it in GatewayToken. Otherwise does
  // nothing. Errors read "failed to exchange API key for token: ...".
  // A deployment step: defined in resolve_gateway_token.cpp.
  [[nodiscard]] Result<> ResolveGatewayToken();
};

// The settings every run starts from, before the command line fills in the
// rest.
inline constexpr std::string_view kCollectorVersion = "0.113.0";
inline constexpr std::string_view kDefaultInstallDir = "/opt/otel-collector";
inline constexpr std::string_view kDefaultConfigDir = "/etc/otel-collector";

// The cluster name used when none is configured, or none can be found.
inline constexpr std::string_view kDefaultClusterName = "default-cluster";

// Fixed places on the host.
inline constexpr std::string_view kDataDir = "/var/lib/tvn-collector-agent";
inline constexpr std::string_view kEntityFile = "/var/lib/tvn-collector-agent/entity_id";
// The collector's kept positions in its inputs and its sending queue, root's
// alone; the configuration and the collector's confinement name it too.
inline constexpr std::string_view kStorageDir = "/var/lib/tvn-collector-agent/storage";
inline constexpr std::string_view kLogDir = "/var/log/otel-collector";
inline constexpr std::string_view kSystemLink = "/usr/local/bin/otelcol-contrib";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
// The lock that keeps two runs apart (RunLock).
inline constexpr const char* kRunLockFile = "/run/talvorn-linux-agent.lock";

}  // namespace talvorn::installer
