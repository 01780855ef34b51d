#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/installer/config.h"

namespace talvorn::installer {

// Whether systemd would read `value`, written unquoted after "KEY=", as
// anything else: it drops white space (space, tab) around a value, treats a
// backslash as an escape (at the end of a line, as joining the next line)
// and a leading single or double quote as the start of a quoted value.
// Everything else, "$", "#", "=" and quotes inside included, it takes
// literally. Line breaks are not considered: the file never holds them.
bool NeedsQuoting(std::string_view value);

// How `value` is written after "KEY=": unchanged when it needs no quoting,
// else in double quotes with each '"', '\', '`' and '$' preceded by a
// backslash, which systemd (and a POSIX shell) reads back as exactly
// `value`.
std::string EnvironmentValue(std::string_view value);

// The text of the environment file: one "KEY=value\n" line each for
// GATEWAY_OTLP_ENDPOINT ("https://" + Gateway), HOSTNAME, K8S_CLUSTER_NAME,
// OU and ENTITY_ID, then GATEWAY_TOKEN when the config holds a token, then
// HTTPS_PROXY when it names a proxy and NO_PROXY when that proxy has a
// NO_PROXY list, each value written as EnvironmentValue gives it. A value
// holding a carriage return or a line feed would split its line: that is
// refused with "value of KEY holds a line break"; one holding a NUL byte, at
// which systemd stops reading, with "value of KEY holds a NUL byte". No
// error text carries any value.
[[nodiscard]] Result<std::string> BuildEnvironmentFile(const Config& config, std::string_view host_name,
                                                       std::string_view cluster_name,
                                                       std::string_view entity_id);

// The variables systemd gives a unit from an environment file's text as
// BuildEnvironmentFile writes it: one "KEY=value" entry per line that holds
// "=", a value in double quotes read back without them and without the
// backslash before each escaped character.
std::vector<std::string> EnvironmentEntries(std::string_view file_text);

}  // namespace talvorn::installer
