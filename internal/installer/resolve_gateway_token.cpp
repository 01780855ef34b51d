// The ResolveGatewayToken step: an API key pair exchanged for the gateway
// token, when one is needed.
#include <cstdio>
#include <utility>

#include "internal/installer/config.h"
#include "internal/installer/token.h"
#include "internal/installer/token_expiry.h"

namespace talvorn::installer {

Result<> Config::ResolveGatewayToken() {
  if (APIKeyID.empty() || !GatewayToken.empty()) return {};
  std::printf("Exchanging API key for gateway token...\n");
  auto token = FetchGatewayToken(Gateway, APIKeyID, APIKeySecret, Proxy);
  if (!token) return Wrap("failed to exchange API key for token", token.error());
  GatewayToken = std::move(*token);
  std::printf("Gateway token obtained successfully\n");
  PrintTokenExpiry(GatewayToken);
  return {};
}

}  // namespace talvorn::installer
