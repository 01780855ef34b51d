#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/installer/config.h"

namespace talvorn::installer {

// The collector's YAML configuration for collector release `version`
// (0.MINOR.PATCH), with bearer-token authentication toward the gateway when
// `with_auth` is true, and with `secret_words` (checked by
// ParseSecretWords) added to the built-in sensitive words of the secrets
// processor. Every per-host value is an environment placeholder
// ("${HOSTNAME}"), so the text depends on nothing but the arguments. The
// document is the one 0.113.0 reads, with each change of the release table
// (collector_config.cpp) that `version` is at or past applied to it.
std::string GenerateOtelConfig(bool with_auth, std::span<const std::string> secret_words = {},
                               std::string_view version = kCollectorVersion);

// One change between the document 0.113.0 reads and the one a later release
// reads: from release `since` on, every `from` in the document becomes `to`.
struct ReleaseChange {
  std::string_view since;  // the release that made the change, 0.MINOR.PATCH
  std::string_view from;
  std::string_view to;
};

// The release table, oldest release first.
std::span<const ReleaseChange> ReleaseChanges();

}  // namespace talvorn::installer
