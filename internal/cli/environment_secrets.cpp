// Secrets handed over in the environment, taken out of it at start.
#include "internal/cli/environment_secrets.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace talvorn::cli {
namespace {

std::string Take(const char* name) {
  // With the "=" included, a longer variable name that merely begins with this one does not match.
  const std::string prefix = std::string(name) + "=";
  std::string value;
  bool found = false;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.data(), prefix.size()) != 0) continue;
    char* text = *entry + prefix.size();
    // Copied before the overwrite below destroys it. `found`, not an empty `value`, marks the
    // first entry, so an empty first entry still wins over a later duplicate.
    if (!found) value = text;
    found = true;
    std::memset(text, 'x', std::strlen(text));
  }
  ::unsetenv(name);
  return value;
}

}  // namespace

EnvironmentSecrets TakeSecretsFromEnvironment() {
  EnvironmentSecrets secrets;
  secrets.gateway_token = Take(kGatewayTokenVariable);
  secrets.api_key_secret = Take(kAPIKeySecretVariable);
  return secrets;
}

}  // namespace talvorn::cli
