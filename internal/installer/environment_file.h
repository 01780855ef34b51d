#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/installer/config.h"

namespace talvorn::installer {

// The text of the environment file: one "KEY=value\n" line each for
// GATEWAY_OTLP_ENDPOINT ("https://" + Gateway), HOSTNAME, K8S_CLUSTER_NAME,
// OU and ENTITY_ID, then GATEWAY_TOKEN when the config holds a token. Values
// are written unquoted, so a value holding a carriage return or a line feed
// would split its line: that is refused with "value of KEY holds a line
// break". No error text carries any value.
[[nodiscard]] Result<std::string> BuildEnvironmentFile(const Config& config,
                                                       std::string_view hostName,
                                                       std::string_view clusterName,
                                                       std::string_view entityID);

}  // namespace talvorn::installer
