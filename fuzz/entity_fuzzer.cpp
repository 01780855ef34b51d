// The entity file's content as the installer judges it: trimmed of white
// space, then accepted or not as a UUID. Both are checked against a second
// reading written from the rules, not from the code: a UTF-8 decoder that
// walks runes from either end, and the four UUID forms spelled out as
// templates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/base/text.h"
#include "internal/installer/entity.h"

namespace {

using fuzz::Fail;

constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

struct Rune {
  std::uint32_t value;  // kInvalid for a byte that starts no valid sequence
  std::size_t width;
};

// The rune at the start of `s` (not empty): well-formed UTF-8 only (no
// overlong forms, surrogates or values past U+10FFFF); anything else is one
// invalid byte.
Rune First(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::size_t width = 0;
  std::uint32_t value = 0;
  std::uint32_t min = 0;
  if (b(0) < 0x80) return {b(0), 1};
  if ((b(0) & 0xE0) == 0xC0) {
    width = 2, value = b(0) & 0x1Fu, min = 0x80;
  } else if ((b(0) & 0xF0) == 0xE0) {
    width = 3, value = b(0) & 0x0Fu, min = 0x800;
  } else if ((b(0) & 0xF8) == 0xF0) {
    width = 4, value = b(0) & 0x07u, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() < width) return {kInvalid, 1};
  for (std::size_t i = 1; i < width; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kInvalid, 1};
    value = (value << 6) | (b(i) & 0x3Fu);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kInvalid, 1};
  }
  return {value, width};
}

// The rune at the end of `s` (not empty): the last rune start within four
// bytes of the end, decoded, counts only if it spans exactly to the end;
// otherwise the last byte alone is invalid.
Rune Last(std::string_view s) {
  const std::size_t end = s.size();
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > limit && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  const Rune r = First(s.substr(start));
  if (r.value == kInvalid || start + r.width != end) return {kInvalid, 1};
  return r;
}

bool IsSpace(std::uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty()) {
    const Rune r = First(s);
    if (r.value == kInvalid || !IsSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    const Rune r = Last(s);
    if (r.value == kInvalid || !IsSpace(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

// `s` against a template where 'h' is any hex digit and '?' any byte.
bool Matches(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (pattern[i] == 'h' ? !hex : pattern[i] != '?' && pattern[i] != c) return false;
  }
  return true;
}

bool IsUUID(std::string_view s) {
  constexpr std::string_view kCanonical = "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh";
  if (Matches(s, kCanonical)) return true;
  if (Matches(s, "?hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh?")) return true;
  if (Matches(s, "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh")) return true;
  if (s.size() == 45 && Matches(s.substr(9), kCanonical)) {
    constexpr std::string_view kUrn = "urn:uuid:";
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      const char c = s[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      if (lower != kUrn[i]) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = talvorn::TrimSpace(content);
  const std::string_view expected = Trim(content);
  if (trimmed.data() != expected.data() || trimmed.size() != expected.size()) {
    Fail("TrimSpace differs from the rune-by-rune trim");
  }
  if (talvorn::installer::isValidUUID(trimmed) != IsUUID(trimmed)) {
    Fail("isValidUUID differs from the four forms");
  }
  if (talvorn::installer::isValidUUID(content) != IsUUID(content)) {
    Fail("isValidUUID differs from the four forms on untrimmed text");
  }
  return 0;
}
