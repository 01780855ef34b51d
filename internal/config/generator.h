#pragma once

#include <string>

namespace talvorn::config {

// The collector's YAML configuration, with bearer-token authentication
// toward the gateway when `withAuth` is true. Every per-host value is an
// environment placeholder ("${HOSTNAME}"), so the text depends on nothing
// but the argument.
std::string GenerateOtelConfig(bool withAuth);

}  // namespace talvorn::config
