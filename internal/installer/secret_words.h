#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace talvorn::installer {

// The environment variable that adds words to the sensitive words whose
// values the collector replaces before anything leaves the host.
inline constexpr std::string_view kSecretWordsVariable = "TALVORN_SECRET_WORDS";

// Checks a TALVORN_SECRET_WORDS value: words separated by commas, blanks
// (spaces and tabs) around each word ignored; a word is letters, digits,
// "_", "-" and ".", and starts and ends with a letter or a digit. Returns
// the words in the order given (an empty value: none); otherwise an error
// for a line that begins "Invalid TALVORN_SECRET_WORDS" and names the
// word at fault.
[[nodiscard]] Result<std::vector<std::string>> ParseSecretWords(std::string_view value);

// The checked TALVORN_SECRET_WORDS of this run; none when it is unset.
[[nodiscard]] Result<std::vector<std::string>> SecretWordsFromEnvironment();

}  // namespace talvorn::installer
