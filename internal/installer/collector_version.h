#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace talvorn::installer {

// The environment variable that names the collector release to install for
// one run, in place of the default (kCollectorVersion, 0.113.0).
inline constexpr std::string_view kCollectorVersionVariable = "TALVORN_COLLECTOR_VERSION";

// A collector release, 0.MINOR.PATCH, ordered by its numbers.
struct CollectorRelease {
  int minor = 0;
  int patch = 0;
  auto operator<=>(const CollectorRelease&) const = default;
};

// "0.MINOR.PATCH": the numbers in decimal, without leading zeros or signs.
// Nothing for any other text.
[[nodiscard]] std::optional<CollectorRelease> ParseCollectorRelease(std::string_view text);

// Checks a TALVORN_COLLECTOR_VERSION value: a release 0.MINOR.PATCH with
// MINOR 113 or later. Returns the value unchanged when it is one; otherwise
// an error for a line that begins "Invalid TALVORN_COLLECTOR_VERSION".
[[nodiscard]] Result<std::string> ParseCollectorVersion(std::string_view value);

// The release of this run: the checked TALVORN_COLLECTOR_VERSION, or
// kCollectorVersion when the variable is unset or empty.
[[nodiscard]] Result<std::string> CollectorVersionFromEnvironment();

// The release an installer's record names (its archive line,
// "otelcol-contrib_VERSION_linux_ARCH.tar.gz"), or "" when the text names
// none.
std::string RecordedCollectorVersion(std::string_view record_text);

}  // namespace talvorn::installer
