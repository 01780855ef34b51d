#pragma once

#include <string>
#include <string_view>

namespace talvorn {

// `text` in double quotes, escaped the way the "%q" verb of the installer's
// messages shows a value:
//   - `"` and `\` get a backslash;
//   - \a \b \f \n \r \t \v for those control characters;
//   - other control bytes and DEL as \xHH;
//   - a byte that does not start a valid UTF-8 sequence as \xHH;
//   - printable runes (letters, marks, numbers, punctuation, symbols and the
//     ASCII space) as they are, other runes as \uHHHH or \UHHHHHHHH.
// Hex digits are lower case.
std::string Quote(std::string_view text);

}  // namespace talvorn
