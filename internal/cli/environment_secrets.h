#pragma once

#include <string>

namespace talvorn::cli {

// The variables that can carry the two secrets instead of the command line,
// where the process list, a shell history and sudo's log would show them.
inline constexpr const char* kGatewayTokenVariable = "TALVORN_GATEWAY_TOKEN";
inline constexpr const char* kAPIKeySecretVariable = "TALVORN_API_KEY_SECRET";

struct EnvironmentSecrets {
  std::string gateway_token;   // TALVORN_GATEWAY_TOKEN, empty when unset
  std::string api_key_secret;  // TALVORN_API_KEY_SECRET, empty when unset
};

// Takes both variables out of the process's environment: returns their
// values (the first entry of each, as getenv(3) reads it) and removes every
// entry of either name, so that no program started afterwards inherits
// them. The value bytes of each entry are overwritten with 'x' first, so
// that /proc/PID/environ, which shows the environment the process started
// with, no longer holds them either. Call once, first thing in main, before
// anything else reads or changes the environment.
EnvironmentSecrets TakeSecretsFromEnvironment();

}  // namespace talvorn::cli
