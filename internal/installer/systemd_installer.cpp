// The installer's Deploy: every step in order, the first failure ends it.
#include <cstdio>
#include <string>

#include "internal/installer/architecture.h"
#include "internal/installer/config.h"
#include "internal/installer/entity.h"
#include "internal/installer/files.h"
#include "internal/installer/systemd_installer.h"

namespace talvorn::installer {

Result<> SystemdInstaller::Deploy() {
  // Asked before the identifier is loaded or made, so that the identity line
  // can tell a reinstallation from a first install.
  const bool entity_file_existed = FileExists(std::string(kEntityFile));

  auto entity_id = GetOrCreateEntityID();
  if (!entity_id) return Wrap("failed to get/create entity ID", entity_id.error());

  std::printf("Configuration:\n");
  std::printf("  Organizational Unit: %s\n", config.OU.c_str());
  std::printf("  Entity ID: %s\n", entity_id->c_str());
  std::printf("  Gateway: %s\n", config.Gateway.c_str());
  std::printf("  OTLP endpoint: https://%s\n", config.Gateway.c_str());
  std::printf("\n");
  if (entity_file_existed) {
    std::printf("✓ Existing entity ID found: %s (reinstallation)\n", entity_id->c_str());
  } else {
    std::printf("✓ New entity ID generated: %s\n", entity_id->c_str());
  }

  auto arch = DetectArchitecture();
  if (!arch) return Wrap("failed to detect architecture", arch.error());
  std::printf("Detected architecture: %s\n", arch->c_str());

  if (auto r = downloadBinary(*arch); !r) return Wrap("failed to download binary", r.error());
  if (auto r = createServiceUser(); !r) return Wrap("failed to create service user", r.error());
  // Already worded "failed to exchange API key for token: ...".
  if (auto r = config.ResolveGatewayToken(); !r) return r;
  if (auto r = generateConfig(*entity_id); !r) return Wrap("failed to generate config", r.error());
  if (auto r = setupSystemdService(); !r) {
    return Wrap("failed to setup systemd service", r.error());
  }
  if (auto r = verifyInstallation(); !r) return Wrap("failed to verify installation", r.error());
  checkConnectivity();
  sendTestExport();
  showStatus();
  return {};
}

}  // namespace talvorn::installer
