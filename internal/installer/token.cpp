#include "internal/installer/token.h"

#include "internal/installer/common.h"

namespace talvorn::installer {

Result<std::string> FetchGatewayToken(const std::string&, const std::string&,
                                      const std::string&) {
  return Fail("token exchange: not built yet");
}

Result<> Config::ResolveGatewayToken() {
  if (APIKeyID.empty() || !GatewayToken.empty()) return {};
  return Fail("failed to exchange API key for token: not built yet");
}

}  // namespace talvorn::installer
