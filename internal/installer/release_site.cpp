// Where the collector release comes from: the built-in host, or a mirror
// named at run time.
#include "internal/installer/release_site.h"

#include <cstdlib>
#include <string>

#include "internal/base/build_settings.h"
#include "internal/base/quote.h"
#include "internal/net/authority.h"

namespace talvorn::installer {
namespace {

// Shared by the check and the built-in default, so both use the same prefix.
constexpr std::string_view kScheme = "https://";

}  // namespace

Result<std::string> ParseReleaseURL(std::string_view value) {
  const std::string expected = " (expected https://HOST or https://HOST:PORT)";
  if (value.empty()) return Fail("Invalid TALVORN_RELEASE_URL: the value is empty" + expected);
  // This must come before `shown` is built, since `shown` quotes the value and every later error
  // carries it.
  if (value.find('@') != std::string_view::npos) {
    return Fail("Invalid TALVORN_RELEASE_URL: a user name or password is not allowed" + expected);
  }
  const std::string shown = "Invalid TALVORN_RELEASE_URL " + Quote(value) + ": ";
  if (!value.starts_with(kScheme)) return Fail(shown + "it must start with https://" + expected);
  const std::string_view authority = value.substr(kScheme.size());
  // Tested before the authority check, so that a lone trailing "/" is reported as a path and not
  // as a bad host.
  if (const auto stop = authority.find_first_of("/?#"); stop != std::string_view::npos) {
    return Fail(shown + "a path, query or fragment is not allowed" + expected);
  }
  if (!net::ValidAuthority(authority)) return Fail(shown + "invalid host or port" + expected);
  return std::string(value);
}

Result<std::string> ReleaseSiteFromEnvironment() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(kReleaseURLVariable).c_str());
  // Only an unset variable selects the default; an empty one goes on to ParseReleaseURL and is an
  // error there.
  if (value == nullptr) return DefaultReleaseSite();
  return ParseReleaseURL(value);
}

std::string DefaultReleaseSite() { return std::string(kScheme) + kReleaseHost; }

}  // namespace talvorn::installer
