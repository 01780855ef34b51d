/*
 * Makes generateConfig return an error at once, whatever its argument.
 */
#include "internal/installer/systemd.h"

namespace talvorn::installer {

Result<> SystemdInstaller::generateConfig(const std::string&) { return Fail("generateConfig: not built yet"); }

}  // namespace talvorn::installer
