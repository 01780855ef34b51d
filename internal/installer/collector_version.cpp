// Which collector release a run installs: the default, or one named at run
// time.
#include "internal/installer/collector_version.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/base/quote.h"
#include "internal/installer/config.h"

namespace talvorn::installer {
namespace {

// The oldest release the installer writes a configuration for.
constexpr CollectorRelease kOldestRelease{.minor = 113, .patch = 0};

// A decimal number without sign or leading zero (but "0"), up to six digits.
std::optional<int> Number(std::string_view text) {
  // The six-digit cap keeps the value at or below 999999, so the conversion below cannot overflow
  // an int; the empty check turns away a missing part, as in "0.113.".
  if (text.empty() || text.size() > 6 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  // std::from_chars would accept a leading minus for an int, so this check is what refuses "-1".
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CollectorRelease> ParseCollectorRelease(std::string_view text) {
  if (!text.starts_with("0.")) return std::nullopt;
  text.remove_prefix(2);
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto minor = Number(text.substr(0, dot));
  const auto patch = Number(text.substr(dot + 1));
  if (!minor || !patch) return std::nullopt;
  return CollectorRelease{.minor = *minor, .patch = *patch};
}

Result<std::string> ParseCollectorVersion(std::string_view value) {
  const std::string shown = "Invalid TALVORN_COLLECTOR_VERSION " + Quote(value) + ": ";
  const auto release = ParseCollectorRelease(value);
  if (!release) return Fail(shown + "expected a collector release 0.MINOR.PATCH, such as 0.113.0");
  // Compares minor, then patch, as numbers: 0.99.0 is refused although its text sorts after
  // "0.113.0".
  if (*release < kOldestRelease) {
    return Fail(shown + "releases older than " + std::string(kCollectorVersion) + " are not supported");
  }
  return std::string(value);
}

Result<std::string> CollectorVersionFromEnvironment() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* value = std::getenv(std::string(kCollectorVersionVariable).c_str());
  if (value == nullptr || *value == '\0') return std::string(kCollectorVersion);
  return ParseCollectorVersion(value);
}

std::string RecordedCollectorVersion(std::string_view record_text) {
  // The two spaces are the record's separator between digest and name, so the match starts at the
  // name column.
  constexpr std::string_view kPrefix = "  otelcol-contrib_";
  const std::size_t start = record_text.find(kPrefix);
  if (start == std::string_view::npos) return "";
  const std::string_view rest = record_text.substr(start + kPrefix.size());
  const std::size_t end = rest.find("_linux_");
  if (end == std::string_view::npos) return "";
  const std::string_view version = rest.substr(0, end);
  // Checks the form only, not the minimum release: a record naming 0.112.0 still yields "0.112.0".
  return ParseCollectorRelease(version) ? std::string(version) : "";
}

}  // namespace talvorn::installer
