#include "internal/installer/systemd.h"

namespace talvorn::installer {

Result<> SystemdInstaller::setupSystemdService() { return Fail("setupSystemdService: not built yet"); }

}  // namespace talvorn::installer
