/*
 * Ends the downloadBinary step with a fixed error, whatever its argument, fetching nothing.
 */
#include "internal/installer/systemd.h"

namespace talvorn::installer {

Result<> SystemdInstaller::downloadBinary(const std::string&) { return Fail("downloadBinary: not built yet"); }

}  // namespace talvorn::installer
