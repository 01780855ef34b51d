#pragma once

#include <span>
#include <string>

namespace talvorn::installer {

// The collector's YAML configuration, with bearer-token authentication
// toward the gateway when `with_auth` is true, and with `secret_words`
// (checked by ParseSecretWords) added to the built-in sensitive words of
// the secrets processor. Every per-host value is an environment placeholder
// ("${HOSTNAME}"), so the text depends on nothing but the arguments.
std::string GenerateOtelConfig(bool with_auth, std::span<const std::string> secret_words = {});

}  // namespace talvorn::installer
