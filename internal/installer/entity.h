#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace talvorn::installer {

// The host's persistent entity identifier from the entity file, reused when
// the file holds a valid UUID (exactly as read, after trimming), else a new
// random version-4 UUID saved there (directory 0750, file 0640, root:root).
// A present file that cannot be read is an error; nothing is written then.
[[nodiscard]] Result<std::string> GetOrCreateEntityID();

// The entity file's content with surrounding white space removed.
// A read failure is returned unchanged.
[[nodiscard]] Result<std::string> readEntityID();

// A new random version-4 UUID (RFC 4122 variant) in lowercase canonical
// form, drawn from the kernel's cryptographically secure source.
[[nodiscard]] Result<std::string> generateEntityID();

// Writes `entity_id` and a line feed to the entity file, then hands it to
// root:root. A failing chown is only a warning on standard output.
[[nodiscard]] Result<> saveEntityID(const std::string& entity_id);

// True for the four accepted text forms of a UUID: canonical (36 bytes),
// canonical between any two bytes (38), "urn:uuid:" in any letter case plus
// canonical (45), and 32 hex digits (32). Version and variant bits are not
// examined.
bool isValidUUID(std::string_view text);

}  // namespace talvorn::installer
