#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace talvorn::installer {

// True when stat(2) of `path` (following links) succeeds.
bool FileExists(const std::string& path);

// Writes `text` to `path` in one go: created with `mode` (less the umask) if
// missing, else truncated (keeping its mode and owner). Returns the first
// failure of open, write and close; a partly written file may remain.
[[nodiscard]] Result<> WriteFile(const std::string& path, std::string_view text,
                                 mode_t mode);

// The whole content of `path`. Errors read "open PATH: ..." or
// "read PATH: ..." (a directory gives "read PATH: is a directory").
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Creates `path` and any missing parents with `mode` (less the umask).
// Existing directories are left as they are.
[[nodiscard]] Result<> MakeDirectories(const std::string& path, mode_t mode);

// Joins two path pieces with one "/" and cleans the result (no doubled or
// trailing separators, no "." pieces; ".." resolved lexically).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace talvorn::installer
