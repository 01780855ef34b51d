/*
 * Answers Deploy's service account step with an error, which ends the run.
 */
#include "internal/installer/systemd.h"

namespace talvorn::installer {

Result<> SystemdInstaller::createServiceUser() { return Fail("createServiceUser: not built yet"); }

}  // namespace talvorn::installer
