// The sensitive-word list (TALVORN_SECRET_WORDS) over arbitrary bytes,
// against a reference written apart from the parser, and the scrubbing
// rule built from every list it accepts. Checked:
//   - an accepted value is words separated by commas, each of letters,
//     digits, '_', '-' and '.' and starting and ending with a letter or a
//     digit, blanks (space, tab) around each ignored, and comes back as
//     those words in order;
//   - every refusal is the one message the reference expects: the first
//     empty word, or else the first word with another character, or else
//     the first that starts or ends with a separator;
//   - the rule of an accepted list holds no character a word brought in
//     beyond its lower-case letters and digits, and every word that no
//     other covers stands in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/base/quote.h"
#include "internal/installer/scrub_rule.h"
#include "internal/installer/secret_words.h"

namespace {

using fuzz::Fail;

constexpr std::string_view kExpected =
    " (expected words of letters, digits, \"_\", \"-\" and \".\", separated by commas)";

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The words, or the message that refuses the value.
struct Reference {
  std::vector<std::string> words;
  std::string refusal;
};

Reference Check(std::string_view value) {
  Reference reference;
  if (value.empty()) return reference;
  const std::string shown = "Invalid TALVORN_SECRET_WORDS " + talvorn::Quote(value) + ": ";
  std::vector<std::string> items(1);
  for (char c : value) {
    if (c == ',') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  for (std::string& item : items) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    if (item.empty()) return {{}, shown + "an empty word" + std::string(kExpected)};
    for (char c : item) {
      if (!IsAlnum(c) && c != '_' && c != '-' && c != '.') {
        return {{}, shown + talvorn::Quote(item) + " is not a word" + std::string(kExpected)};
      }
    }
    if (!IsAlnum(item.front()) || !IsAlnum(item.back())) {
      return {{},
              shown + talvorn::Quote(item) + " must start and end with a letter or a digit" +
                  std::string(kExpected)};
    }
    reference.words.push_back(item);
  }
  return reference;
}

// A word as the rule writes it.
std::string Pattern(const std::string& word) {
  std::string pattern;
  for (char c : word) {
    if (c == '_' || c == '-' || c == '.') {
      pattern += "[-_.]?";
    } else {
      pattern += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto parsed = talvorn::installer::ParseSecretWords(value);
  const Reference expected = Check(value);
  if (!expected.refusal.empty()) {
    if (parsed) Fail("an invalid list was accepted");
    if (parsed.error().message() != expected.refusal) Fail("a refusal names another reason");
    return 0;
  }
  if (!parsed) Fail("a valid list was refused");
  if (*parsed != expected.words) Fail("the words came back changed");

  const auto rule = talvorn::installer::SecretScrubRule(*parsed);
  const auto builtin = talvorn::installer::SecretScrubRule({});
  for (char c : rule.pattern) {
    if (c >= 'A' && c <= 'Z') Fail("an upper-case letter in the rule");
  }
  if (rule.replacement != builtin.replacement) Fail("the words changed the replacement");
  // A word stands in the rule between two bars, or adds nothing: then the
  // rule is one that another word already made.
  for (const std::string& word : *parsed) {
    if (rule.pattern.find("|" + Pattern(word) + "|") != std::string::npos) continue;
    std::vector<std::string> others;
    for (const std::string& other : *parsed) {
      if (&other != &word) others.push_back(other);
    }
    if (talvorn::installer::SecretScrubRule(others).pattern != rule.pattern)
      Fail("a word is missing from the rule");
  }
  return 0;
}
