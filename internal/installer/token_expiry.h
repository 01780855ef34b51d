#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvorn::installer {

// The bytes of base64url text (RFC 4648 section 5): the alphabet A-Z a-z 0-9
// "-" "_", with or without "=" padding. Nothing for any other character, for
// padding anywhere but at the end, or for a length no encoding has (4n+1).
// Bits left over after the last whole byte are ignored.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// The "exp" claim of a JSON Web Token, in seconds since 1970-01-01T00:00:00Z:
// `token` has three parts separated by dots, the first two base64url text
// of a JSON object each (the header and the payload), and the payload's
// last "exp" member is a number from 0 to 253402300799 (the last second of
// year 9999); a fraction is dropped. A part the JSON reader refuses (a NUL
// byte, or a number beyond a double's range anywhere in it) counts as no
// JSON. Nothing for any other text, which is not an error: an opaque token
// simply carries no expiry. Nothing is verified: the signature is not
// looked at.
std::optional<std::int64_t> TokenExpiry(std::string_view token);

// The line that tells when the token expires, or nothing for a token
// without an expiry (see TokenExpiry), which gets no line:
//   Gateway token expires at 2026-12-17T09:30:00Z (in 23 h 59 min)
//   Warning: Gateway token expired at 2026-12-16T09:30:00Z
// The time is UTC. The time left is counted from `now` in whole minutes,
// rounded down (so it never overstates it), as hours and minutes, the hours
// unbounded ("in 49 h 5 min", "in 0 h 0 min" for less than a minute). A
// token is expired from the second its "exp" names on. No line holds any of
// the token's text. A pure function of its inputs.
std::optional<std::string> TokenExpiryLine(std::string_view token,
                                           std::chrono::system_clock::time_point now);

// Prints TokenExpiryLine for `token` and the current time, when there is one.
void PrintTokenExpiry(std::string_view token);

}  // namespace talvorn::installer
