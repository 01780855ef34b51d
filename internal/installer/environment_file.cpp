// The text of the environment file the collector reads its settings from.
#include "internal/installer/environment_file.h"

#include <string>
#include <utility>

namespace talvorn::installer {

Result<std::string> BuildEnvironmentFile(const Config& config, std::string_view hostName,
                                         std::string_view clusterName,
                                         std::string_view entityID) {
  const std::pair<std::string_view, std::string> lines[] = {
      {"GATEWAY_OTLP_ENDPOINT", "https://" + config.Gateway},
      {"HOSTNAME", std::string(hostName)},
      {"K8S_CLUSTER_NAME", std::string(clusterName)},
      {"OU", config.OU},
      {"ENTITY_ID", std::string(entityID)},
      {"GATEWAY_TOKEN", config.GatewayToken},
  };
  std::string text;
  for (const auto& [key, value] : lines) {
    if (key == "GATEWAY_TOKEN" && value.empty()) break;
    // Only the key goes into the message: the value may be a secret.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Fail("value of " + std::string(key) + " holds a line break");
    }
    text.append(key).append("=").append(value).append("\n");
  }
  return text;
}

}  // namespace talvorn::installer
