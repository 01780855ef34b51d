// The record of the installed collector's digests, beside the executable.
#include "internal/installer/collector_record.h"

#include <sys/stat.h>
#include <utility>

#include "internal/installer/checksum.h"
#include "internal/system/files.h"

namespace talvorn::installer {

using system::JoinPath;
using system::ReadFile;
using system::WriteFile;

namespace {

constexpr std::string_view kRecordName = "otelcol-contrib.sha256";
// The executable's name in the record, relative to the install directory.
constexpr std::string_view kExecutableName = "bin/otelcol-contrib";

}  // namespace

std::string CollectorRecordPath(const std::string& install_dir) {
  return JoinPath(install_dir, kRecordName);
}

std::string FormatCollectorRecord(std::string_view archive_name, const CollectorRecord& record) {
  std::string text;
  text.append(record.archive_sha256).append("  ").append(archive_name).append("\n");
  text.append(record.executable_sha256).append("  ").append(kExecutableName).append("\n");
  return text;
}

std::optional<CollectorRecord> ParseCollectorRecord(std::string_view text,
                                                    std::string_view archive_name) {
  // The checksums file's rules: one well-formed line per name, no conflict.
  auto archive = FindChecksum(text, archive_name);
  auto executable = FindChecksum(text, kExecutableName);
  if (!archive || !executable) return std::nullopt;
  return CollectorRecord{.archive_sha256 = *archive, .executable_sha256 = *executable};
}

Result<> WriteCollectorRecord(const std::string& install_dir, std::string_view archive_name,
                              const CollectorRecord& record) {
  auto written =
      WriteFile(CollectorRecordPath(install_dir), FormatCollectorRecord(archive_name, record), 0600);
  if (!written) return Fail(written.error());
  return {};
}

std::optional<std::string> RecordedExecutableDigest(const std::string& install_dir) {
  auto text = ReadFile(CollectorRecordPath(install_dir));
  if (!text) return std::nullopt;
  auto digest = FindChecksum(*text, kExecutableName);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

bool HasCollectorRecord(const std::string& install_dir) {
  struct stat st{};
  return ::lstat(CollectorRecordPath(install_dir).c_str(), &st) == 0;
}

bool CollectorUnchanged(const std::string& install_dir, std::string_view archive_name,
                        std::string_view listed_sha256) {
  auto text = ReadFile(CollectorRecordPath(install_dir));
  if (!text) return false;
  const auto record = ParseCollectorRecord(*text, archive_name);
  if (!record || record->archive_sha256 != listed_sha256) return false;
  // What the collector unit runs must still be a whole executable: a link,
  // or a file whose mode was changed, is put back by a fresh install.
  const std::string executable = JoinPath(install_dir, kExecutableName);
  struct stat st{};
  if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0755) {
    return false;
  }
  const auto digest = FileSHA256(executable);
  return digest && *digest == record->executable_sha256;
}

}  // namespace talvorn::installer
