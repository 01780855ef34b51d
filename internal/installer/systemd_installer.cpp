// The installer's Deploy: every step in order, the first failure ends it.
#include <cstdio>
#include <string>

#include "internal/installer/architecture.h"
#include "internal/installer/config.h"
#include "internal/installer/entity.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/token_expiry.h"
#include "internal/net/proxy.h"
#include "internal/system/files.h"
#include "internal/system/interrupt.h"

namespace talvorn::installer {

using net::MaskProxyPassword;
using system::FileExists;
using system::InterruptError;
using system::InterruptSignal;

namespace {

// A step ends the run when it failed or when an interrupt arrived while it
// ran; an interrupt is reported as the cause whatever the step made of it
// (a stopped download is not a network failure).
bool Stopped(const Result<>& step) { return !step || InterruptSignal() != 0; }

std::unexpected<Error> StepError(std::string_view words, const Result<>& step) {
  if (InterruptSignal() != 0) return Wrap(words, InterruptError());
  return Wrap(words, step.error());
}

}  // namespace

Result<> SystemdInstaller::Deploy() {
  // Asked before the identifier is loaded or made, so that the identity line
  // can tell a reinstallation from a first install.
  const bool entity_file_existed = FileExists(std::string(kEntityFile));

  auto entity_id = GetOrCreateEntityID();
  if (!entity_id) return Wrap("failed to get/create entity ID", entity_id.error());
  if (InterruptSignal() != 0) return Wrap("failed to get/create entity ID", InterruptError());

  std::printf("Configuration:\n");
  std::printf("  Organizational Unit: %s\n", config.OU.c_str());
  std::printf("  Entity ID: %s\n", entity_id->c_str());
  std::printf("  Gateway: %s\n", config.Gateway.c_str());
  std::printf("  OTLP endpoint: https://%s\n", config.Gateway.c_str());
  if (!config.Proxy.url.empty()) {
    std::printf("  Proxy: %s\n", MaskProxyPassword(config.Proxy.url).c_str());
    if (!config.Proxy.no_proxy.empty()) {
      std::printf("  No proxy for: %s\n", config.Proxy.no_proxy.c_str());
    }
  }
  std::printf("\n");
  if (entity_file_existed) {
    std::printf("✓ Existing entity ID found: %s (reinstallation)\n", entity_id->c_str());
  } else {
    std::printf("✓ New entity ID generated: %s\n", entity_id->c_str());
  }
  // A given token is in force from the start; an exchanged one is reported
  // by the token step.
  PrintTokenExpiry(config.GatewayToken);

  auto arch = DetectArchitecture();
  if (!arch) return Wrap("failed to detect architecture", arch.error());
  std::printf("Detected architecture: %s\n", arch->c_str());

  if (auto r = downloadBinary(*arch); Stopped(r)) return StepError("failed to download binary", r);
  if (auto r = createServiceUser(); Stopped(r)) return StepError("failed to create service user", r);
  // Already worded "failed to exchange API key for token: ...".
  if (auto r = config.ResolveGatewayToken(); !r && InterruptSignal() == 0) return r;
  if (InterruptSignal() != 0) return Wrap("failed to exchange API key for token", InterruptError());
  if (auto r = generateConfig(*entity_id); Stopped(r)) return StepError("failed to generate config", r);
  if (auto r = setupSystemdService(); Stopped(r)) {
    return StepError("failed to setup systemd service", r);
  }
  if (auto r = verifyInstallation(); Stopped(r)) return StepError("failed to verify installation", r);
  // The closing steps never fail a run, but an interrupt still ends it.
  checkConnectivity();
  if (InterruptSignal() != 0) return Wrap("failed to check connectivity", InterruptError());
  sendTestExport();
  if (InterruptSignal() != 0) return Wrap("failed to send test export", InterruptError());
  showStatus();
  if (InterruptSignal() != 0) return Wrap("failed to show status", InterruptError());
  return {};
}

}  // namespace talvorn::installer
