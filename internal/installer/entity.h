#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace talvorn::installer {

// The host's persistent entity identifier from the entity file, reused when
// the file holds a valid UUID (exactly as read, after trimming), else a new
// random version-4 UUID saved there (directory 0750, file 0640, root:root).
[[nodiscard]] Result<std::string> GetOrCreateEntityID();

// The entity file's content with surrounding white space removed.
[[nodiscard]] Result<std::string> readEntityID();

// A new random version-4 UUID in lowercase canonical form.
[[nodiscard]] Result<std::string> generateEntityID();

// Writes `entityID` and a line feed to the entity file.
[[nodiscard]] Result<> saveEntityID(const std::string& entityID);

// True for the four accepted text forms of a UUID (36, 38, 45 and 32 bytes).
bool isValidUUID(std::string_view text);

}  // namespace talvorn::installer
