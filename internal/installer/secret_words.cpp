// The administrator's own sensitive words, named for a run.
#include "internal/installer/secret_words.h"

#include <cstdlib>
#include <string>

#include "internal/base/quote.h"

namespace talvorn::installer {
namespace {

constexpr std::string_view kExpected =
    " (expected words of letters, digits, \"_\", \"-\" and \".\", separated by commas)";

bool Alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool WordCharacter(char c) { return Alphanumeric(c) || c == '_' || c == '-' || c == '.'; }

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Result<std::vector<std::string>> ParseSecretWords(std::string_view value) {
  std::vector<std::string> words;
  if (value.empty()) return words;
  const std::string shown = "Invalid TALVORN_SECRET_WORDS " + Quote(value) + ": ";
  for (std::string_view rest = value;;) {
    const auto comma = rest.find(',');
    const std::string_view word = TrimBlanks(rest.substr(0, comma));
    if (word.empty()) return Fail(shown + "an empty word" + std::string(kExpected));
    for (const char c : word) {
      if (!WordCharacter(c)) return Fail(shown + Quote(word) + " is not a word" + std::string(kExpected));
    }
    if (!Alphanumeric(word.front()) || !Alphanumeric(word.back())) {
      return Fail(shown + Quote(word) + " must start and end with a letter or a digit" +
                  std::string(kExpected));
    }
    words.emplace_back(word);
    if (comma == std::string_view::npos) return words;
    rest = rest.substr(comma + 1);
  }
}

Result<std::vector<std::string>> SecretWordsFromEnvironment() {
  const char* value = std::getenv(std::string(kSecretWordsVariable).c_str());
  if (value == nullptr) return std::vector<std::string>();
  return ParseSecretWords(value);
}

}  // namespace talvorn::installer
