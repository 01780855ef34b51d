#pragma once

#include <string_view>

namespace talvorn::net {

// Whether `authority` is HOST or HOST:PORT: HOST a name (letters, digits,
// "-" and ".", not starting with "-" or ".") or an IPv6 address in
// brackets, PORT 1 to 65535.
bool ValidAuthority(std::string_view authority);

}  // namespace talvorn::net
