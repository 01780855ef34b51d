// The host's entity identifier: read from the entity file, or made anew and
// stored there.
#include "internal/installer/entity.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/random.h>

#include "internal/base/text.h"
#include "internal/installer/config.h"
#include "internal/system/files.h"
#include "internal/system/runner.h"

namespace talvorn::installer {

using system::CommandResult;
using system::FileExists;
using system::JoinPath;
using system::MakeDirectories;
using system::ReadFile;
using system::RunCommand;
using system::SyncDirectory;
using system::WriteFile;

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 36-byte form: hex digits with hyphens at offsets 8, 13, 18 and 23.
bool IsCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool isValidUUID(std::string_view text) {
  switch (text.size()) {
    case 36: return IsCanonicalUUID(text);
    case 38:  // the enclosing bytes are not examined
      return IsCanonicalUUID(text.substr(1, 36));
    case 45: return EqualFoldASCII(text.substr(0, 9), "urn:uuid:") && IsCanonicalUUID(text.substr(9));
    case 32:
      for (char c : text) {
        if (!IsHexDigit(c)) return false;
      }
      return true;
    default: return false;
  }
}

Result<std::string> readEntityID() {
  auto content = ReadFile(std::string(kEntityFile));
  if (!content) return Fail(content.error());
  return std::string(TrimSpace(*content));
}

Result<std::string> generateEntityID() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("getrandom", "", errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kDigits[bytes[i] >> 4];
    id += kDigits[bytes[i] & 0x0F];
  }
  return id;
}

Result<> saveEntityID(const std::string& entity_id) {
  const std::string data_dir(kDataDir);
  const bool data_dir_existed = FileExists(data_dir);
  if (auto r = MakeDirectories(data_dir, 0750); !r) {
    return Wrap("failed to create directory", r.error());
  }
  const std::string path(kEntityFile);
  // WriteFile flushes the file and its directory; a directory made just now
  // also needs its own entry flushed, or a power loss could take the new
  // identity with it after the run has printed it.
  if (auto r = WriteFile(path, entity_id + "\n", 0640); !r) {
    return Wrap("failed to write file", r.error());
  }
  if (!data_dir_existed) {
    if (auto r = SyncDirectory(JoinPath(data_dir, "..")); !r) {
      return Wrap("failed to write file", r.error());
    }
  }
  // The file may have been created by someone else before; ownership is
  // reasserted on every write, and a failure here does not lose the value.
  const CommandResult chown = RunCommand("chown", {"root:root", path});
  if (!chown.status) {
    std::printf("Warning: failed to set ownership on entity ID file: %s\n",
                chown.status.error().message().c_str());
  }
  return {};
}

Result<std::string> GetOrCreateEntityID() {
  if (FileExists(std::string(kEntityFile))) {
    auto stored = readEntityID();
    if (!stored) return Wrap("failed to read existing entity ID", stored.error());
    if (isValidUUID(*stored)) return stored;
    std::printf("Warning: Existing entity ID is invalid, generating new one\n");
  }
  auto fresh = generateEntityID();
  if (!fresh) return Wrap("failed to generate entity ID", fresh.error());
  if (auto r = saveEntityID(*fresh); !r) return Wrap("failed to save entity ID", r.error());
  return fresh;
}

}  // namespace talvorn::installer
