#pragma once

#include <string_view>

namespace talvorn {

// `text` without leading and trailing white space: the ASCII space, tab,
// line feed, vertical tab, form feed and carriage return, and the Unicode
// white space U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000 in UTF-8. Trimming stops at the first byte
// sequence that is not one of those (invalid UTF-8 included).
std::string_view TrimSpace(std::string_view text);

}  // namespace talvorn
