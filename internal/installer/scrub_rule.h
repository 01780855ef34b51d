#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace talvorn::installer {

// The sensitive words whose values never leave a host, before any the
// administrator adds (TALVORN_SECRET_WORDS).
inline constexpr std::array<std::string_view, 16> kBuiltinSecretWords = {
    "password",    "passwd",     "pwd",          "secret",     "token",         "api_key",
    "apikey",      "access_key", "access_token", "auth_token", "client_secret", "credentials",
    "private_key", "secret_key", "passphrase",   "bearer",
};

// The scrubbing rule as the collector's transform processor applies it: a
// regular expression in Go's RE2 syntax and the replacement that
// Regexp.ReplaceAllString expands. In a text, it replaces with *** (a
// quoted value keeping its quotes):
//   - the value after a sensitive word that ends a name, in the forms
//     --NAME VALUE and -NAME VALUE (a value that starts with "--" is the
//     next option), NAME=VALUE, NAME: VALUE and NAME:"VALUE";
//   - the credentials after "Authorization" and ":" or "=" (after a scheme
//     word such as Bearer or Basic when there is one);
//   - the password of a URL's user information (://USER:VALUE@).
// A sensitive word matches without regard to case, and "_", "-" and "."
// inside it match one another or nothing. PWD alone before a value that
// starts with "/" is a working folder and stays. `extra_words` are words
// ParseSecretWords accepted; one that a built-in word covers adds nothing.
struct ScrubRule {
  std::string pattern;
  std::string replacement;
};
ScrubRule SecretScrubRule(std::span<const std::string> extra_words);

}  // namespace talvorn::installer
