#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace talvorn::installer {

// The environment variable that names the collector release site for one
// run, in place of the host the installer was built with.
inline constexpr std::string_view kReleaseURLVariable = "TALVORN_RELEASE_URL";

// Checks a TALVORN_RELEASE_URL value: "https://", a host (a name, an IPv4
// address or an IPv6 address in brackets) and an optional ":PORT" (1 to
// 65535), nothing else: no path (not even "/"), no user name, query or
// fragment. Returns the value unchanged when it is valid; otherwise an error
// that says what is wrong, for a line that begins "Invalid
// TALVORN_RELEASE_URL". A value that holds "@" is never repeated in the
// error, since it may carry a password.
[[nodiscard]] Result<std::string> ParseReleaseURL(std::string_view value);

// The release site of this run, "https://HOST[:PORT]" with no trailing "/":
// the checked TALVORN_RELEASE_URL when the variable is set (even empty),
// else "https://" and the built-in release host.
[[nodiscard]] Result<std::string> ReleaseSiteFromEnvironment();

// "https://" and the built-in release host.
std::string DefaultReleaseSite();

}  // namespace talvorn::installer
