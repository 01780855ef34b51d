#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace talvorn::installer {

// What an install records about the collector it put in place, so that a
// rerun can tell whether the release still lists the archive that
// executable came from and whether the executable is still what it
// unpacked.
struct CollectorRecord {
  std::string archive_sha256;     // of the verified release archive
  std::string executable_sha256;  // of the executable unpacked from it
};

// The record's place: "otelcol-contrib.sha256" in the install directory.
std::string CollectorRecordPath(const std::string& install_dir);

// The record's text, in the form sha256sum(1) reads: a line for the archive
// (its release name) and one for the executable ("bin/otelcol-contrib",
// relative to the install directory), each 64 lower-case hex digits, two
// spaces and the name. `sha256sum -c --ignore-missing` run in the install
// directory checks the executable against it.
std::string FormatCollectorRecord(std::string_view archive_name, const CollectorRecord& record);

// The record for `archive_name` in `text`, or nothing when the text has no
// well-formed line for the archive or for the executable (another release's
// record counts as none).
std::optional<CollectorRecord> ParseCollectorRecord(std::string_view text, std::string_view archive_name);

// Writes the record under the install directory, root-only (mode 0600 for a
// new file), replacing the old one whole (staged and renamed).
[[nodiscard]] Result<> WriteCollectorRecord(const std::string& install_dir, std::string_view archive_name,
                                            const CollectorRecord& record);

// True when the install directory holds the collector that the archive with
// digest `listed_sha256` gives: the record names that archive digest, and
// the executable (InstallDir/bin/otelcol-contrib) is a regular file of mode
// 0755 whose SHA-256 digest is still the recorded one. No record, an
// unreadable one, or an executable that cannot be read count as false.
bool CollectorUnchanged(const std::string& install_dir, std::string_view archive_name,
                        std::string_view listed_sha256);

// The executable's digest as the record gives it, or nothing when there is
// no readable record or no well-formed line for the executable. The download
// step removes the record before it puts another executable in place and
// writes it after, so that a record is never behind the executable.
std::optional<std::string> RecordedExecutableDigest(const std::string& install_dir);

// True when a record file exists under the install directory, whatever its
// content: only then is the release's checksums file worth fetching before
// the archive.
bool HasCollectorRecord(const std::string& install_dir);

}  // namespace talvorn::installer
