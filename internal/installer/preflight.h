#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace talvorn::installer {

// The search path systemd gives a service that sets none: where the helper
// programs look for nc, awk and ps.
inline constexpr std::string_view kServicePath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Whether this host can take the agent, asked before anything on it is
// touched. Looks only; changes nothing. Errors:
//   this host does not run systemd, which the agent's three services need
//       (systemd's own test: the directory /run/systemd/system is missing)
//   programs missing on this host: NAME (PACKAGE), NAME (PACKAGE)
//       every one missing, in this order: systemctl, useradd, usermod, tar
//       and curl on PATH (the run's own programs); /bin/bash; nc, awk and
//       ps on kServicePath (what the helper programs run).
[[nodiscard]] Result<> CheckHostCanTakeAgent();

}  // namespace talvorn::installer
