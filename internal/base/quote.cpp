#include "internal/base/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace talvorn {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

// IsPrintableRune runs a binary search over this, so the ranges must ascend and must not overlap;
// both ends are inclusive.
constexpr RuneRange kPrintable[] = {
#include "internal/base/printable_table.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the rune at the start of `text` (not empty). A byte that does not
// begin a well-formed sequence (stray continuation byte, truncated or
// overlong sequence, surrogate, beyond U+10FFFF) decodes as one invalid byte:
// width 1 and `valid` false.
struct Decoded {
  char32_t rune;
  std::size_t width;
  bool valid;
};

// U+00E9 arrives as C3 A9: the lead byte gives 3, and (3 << 6) | 0x29 is 0xE9.
Decoded DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  const Decoded invalid{kReplacement, 1, false};

  std::size_t width;
  char32_t rune;
  // The accepted range of the second byte narrows for E0, ED, F0 and F4 so
  // that overlong forms, surrogates and runes past U+10FFFF are rejected.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  // Must come before any byte past the first is read, as the text may end inside the sequence.
  if (text.size() < width) return invalid;
  if (byte(1) < low || byte(1) > high) return invalid;
  rune = (rune << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < width; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return invalid;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, width, true};
}

void AppendUTF8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0x1b with 2 digits takes
// shift 4 for 1, then shift 0 for b.
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

// True for a rune that Quote leaves unescaped (quote and backslash aside).
bool IsPrintableRune(char32_t rune) {
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                                    [](char32_t r, const RuneRange& range) { return r < range.first; });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->last;
}

void AppendEscapedRune(std::string& out, char32_t rune) {
  if (rune == '"' || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (IsPrintableRune(rune)) {
    AppendUTF8(out, rune);
    return;
  }
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (rune < ' ' || rune == 0x7F) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Decoded d = DecodeRune(text);
    // The flag is needed because a genuine U+FFFD in the text decodes to the same rune as a bad
    // byte.
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    // The width is at least 1, so the loop ends. After a bad byte only that byte goes: E2 28 comes
    // out as \xe2 followed by a parenthesis.
    text.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace talvorn
