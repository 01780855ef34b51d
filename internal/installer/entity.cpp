// The host's entity identifier: read from the entity file, or made anew and
// stored there.
#include "internal/installer/entity.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/random.h>

#include "internal/installer/common.h"

namespace talvorn::installer {
namespace {

// The UTF-8 encodings of the white space that TrimSpace removes.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    " ", "\t", "\n", "\v", "\f", "\r",
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..U+2003
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",  // U+2004..U+2007
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                  // U+2008..U+200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

// The length of the white-space character that `text` starts (or, with
// `at_end`, ends) with; 0 when there is none. A UTF-8 encoding is neither a
// prefix nor a suffix of another, so the first match is the character itself.
std::size_t WhiteSpaceLength(std::string_view text, bool at_end) {
  auto matches = [&](std::string_view space) {
    return at_end ? text.ends_with(space) : text.starts_with(space);
  };
  for (std::string_view space : kWhiteSpace) {
    if (matches(space)) return space.size();
  }
  return 0;
}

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

std::string_view TrimSpace(std::string_view text) {
  while (const std::size_t n = WhiteSpaceLength(text, false)) text.remove_prefix(n);
  while (const std::size_t n = WhiteSpaceLength(text, true)) text.remove_suffix(n);
  return text;
}

bool isValidUUID(std::string_view text) {
  switch (text.size()) {
    case 36:
      return IsCanonicalUUID(text);
    case 38:  // the enclosing bytes are not examined
      return IsCanonicalUUID(text.substr(1, 36));
    case 45:
      return EqualFoldASCII(text.substr(0, 9), "urn:uuid:") && IsCanonicalUUID(text.substr(9));
    case 32:
      for (char c : text) {
        if (!IsHexDigit(c)) return false;
      }
      return true;
    default:
      return false;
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

Result<> saveEntityID(const std::string& entityID) {
  if (auto r = MakeDirectories(std::string(kDataDir), 0750); !r) {
    return Wrap("failed to create directory", r.error());
  }
  const std::string path(kEntityFile);
  if (auto r = WriteFile(path, entityID + "\n", 0640); !r) {
    return Wrap("failed to write file", r.error());
  }
  // The file may have been created by someone else before; ownership is
  // reasserted on every write, and a failure here does not lose the value.
  const CommandOutput chown = RunCommand("chown", {"root:root", path});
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
