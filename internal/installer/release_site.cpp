// Where the collector release comes from: the built-in host, or a mirror
// named at run time.
#include "internal/installer/release_site.h"

#include <cstdlib>
#include <string>

#include "internal/base/build_settings.h"
#include "internal/base/quote.h"

namespace talvorn::installer {
namespace {

constexpr std::string_view kScheme = "https://";

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool IsIPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool ValidAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return false;
      has_port = true;
      port = after.substr(1);
    }
    if (host.find(':') == std::string_view::npos) return false;
    for (char c : host) {
      if (!IsIPv6Char(c)) return false;
    }
  } else {
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.starts_with('.') || host.starts_with('-')) return false;
    for (char c : host) {
      if (!IsNameChar(c)) return false;
    }
  }
  if (host.empty()) return false;
  return !has_port || ValidPort(port);
}

Result<std::string> ParseReleaseURL(std::string_view value) {
  const std::string expected = " (expected https://HOST or https://HOST:PORT)";
  if (value.empty()) return Fail("Invalid TALVORN_RELEASE_URL: the value is empty" + expected);
  if (value.find('@') != std::string_view::npos) {
    return Fail("Invalid TALVORN_RELEASE_URL: a user name or password is not allowed" + expected);
  }
  const std::string shown = "Invalid TALVORN_RELEASE_URL " + Quote(value) + ": ";
  if (!value.starts_with(kScheme)) return Fail(shown + "it must start with https://" + expected);
  const std::string_view authority = value.substr(kScheme.size());
  if (const auto stop = authority.find_first_of("/?#"); stop != std::string_view::npos) {
    return Fail(shown + "a path, query or fragment is not allowed" + expected);
  }
  if (!ValidAuthority(authority)) return Fail(shown + "invalid host or port" + expected);
  return std::string(value);
}

Result<std::string> ReleaseSiteFromEnvironment() {
  const char* value = std::getenv(std::string(kReleaseURLVariable).c_str());
  if (value == nullptr) return DefaultReleaseSite();
  return ParseReleaseURL(value);
}

std::string DefaultReleaseSite() { return std::string(kScheme) + kReleaseHost; }

}  // namespace talvorn::installer
