#include "internal/installer/systemd.h"

namespace talvorn::installer {

Result<> SystemdInstaller::verifyInstallation() { return Fail("verifyInstallation: not built yet"); }

}  // namespace talvorn::installer

namespace talvorn::installer {

void SystemdInstaller::checkConnectivity() {}
void SystemdInstaller::showStatus() {}

}  // namespace talvorn::installer
