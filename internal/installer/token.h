#pragma once

#include <string>

#include "internal/base/error.h"

namespace talvorn::installer {

// Exchanges an API key pair for a gateway bearer token at
// https://GATEWAY/api/corvane/v1/api-keys/token. Never prints the token.
[[nodiscard]] Result<std::string> FetchGatewayToken(const std::string& gateway,
                                                    const std::string& clientID,
                                                    const std::string& clientSecret);

}  // namespace talvorn::installer
