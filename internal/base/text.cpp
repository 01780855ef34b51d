// Plain-text helpers.
#include "internal/base/text.h"

#include <array>
#include <cstddef>

namespace talvorn {
namespace {

// The UTF-8 encodings of the white space that TrimSpace removes.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",  // U+2000..U+2003
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",  // U+2004..U+2007
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2008..U+200A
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

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (const std::size_t n = WhiteSpaceLength(text, false)) text.remove_prefix(n);
  while (const std::size_t n = WhiteSpaceLength(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace talvorn
