#pragma once

#include <string>

namespace talvorn::installer {

// The collector's YAML configuration, with bearer-token authentication
// toward the gateway when `with_auth` is true. Every per-host value is an
// environment placeholder ("${HOSTNAME}"), so the text depends on nothing
// but the argument.
std::string GenerateOtelConfig(bool with_auth);

}  // namespace talvorn::installer
