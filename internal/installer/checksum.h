#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace talvorn::installer {

// The digest that a release's checksums file gives for `file_name`. The file
// has one line per archive: 64 lower-case hexadecimal digits, two spaces and
// the file name, each line ending in a line feed (the last one may lack it).
// Only a line naming exactly `file_name` counts. Fails with
//   checksums file has no line for NAME
//   checksums file has a malformed line for NAME   (the digest is not 64
//                                                   lower-case hex digits)
//   checksums file has conflicting lines for NAME
[[nodiscard]] Result<std::string> FindChecksum(std::string_view checksums, std::string_view file_name);

// The SHA-256 digest of the file at `path`, as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> FileSHA256(const std::string& path);

}  // namespace talvorn::installer
