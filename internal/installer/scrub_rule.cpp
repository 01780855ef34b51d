// The scrubbing rule. Go's RE2 has no look-behind or look-ahead, so every
// alternative consumes what stands before the value (the boundary, the
// name, the separator) in a group that the replacement writes back, and
// a quoted value's opening quote in a group written on both sides of the
// marker. Only one alternative matches at a time; the groups of the others
// expand to nothing.
#include "internal/installer/scrub_rule.h"

#include <cctype>
#include <string>
#include <vector>

namespace talvorn::installer {
namespace {

// A word as letters (lower case), each with the number of separators
// that stand before it.
struct Spelling {
  std::string letters;
  std::vector<int> separators;
};

Spelling SpellingOf(std::string_view word) {
  Spelling spelling;
  int separators = 0;
  for (const char c : word) {
    if (c == '_' || c == '-' || c == '.') {
      ++separators;
      continue;
    }
    spelling.letters += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    spelling.separators.push_back(separators);
    separators = 0;
  }
  return spelling;
}

// Whether every name that `word` ends also ends in `other`: `other`'s
// letters end `word`'s, with at least as many separators allowed between
// two of them.
bool Covers(const Spelling& other, const Spelling& word) {
  const std::size_t n = other.letters.size();
  if (word.letters.size() < n) return false;
  const std::size_t offset = word.letters.size() - n;
  if (word.letters.compare(offset, n, other.letters) != 0) return false;
  for (std::size_t i = 1; i < n; ++i) {
    if (word.separators[offset + i] > other.separators[i]) return false;
  }
  return true;
}

// The words the expression needs: none that another one covers (of two
// that cover each other, the first).
std::vector<std::string_view> NeededWords(std::span<const std::string> extra_words) {
  std::vector<std::string_view> words(kBuiltinSecretWords.begin(), kBuiltinSecretWords.end());
  words.insert(words.end(), extra_words.begin(), extra_words.end());
  std::vector<Spelling> spellings;
  for (const std::string_view word : words) spellings.push_back(SpellingOf(word));
  std::vector<std::string_view> needed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < words.size() && !covered; ++j) {
      if (j == i || !Covers(spellings[j], spellings[i])) continue;
      covered = !Covers(spellings[i], spellings[j]) || j < i;
    }
    if (!covered) needed.push_back(words[i]);
  }
  return needed;
}

// A word as a pattern: each separator may be any of "_", "-" and "." or
// none.
std::string WordPattern(std::string_view word) {
  std::string pattern;
  for (const char c : word) {
    if (c == '_' || c == '-' || c == '.') {
      pattern += "[-_.]?";
    } else {
      pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return pattern;
}

// Builds the expression while counting its groups by what the
// replacement does with them.
class Builder {
 public:
  // A group written back before the marker.
  std::string Kept(std::string_view body) { return Group(kept_, body); }
  // A quoted value: its quote group is written on both sides of the marker.
  std::string DoubleQuoted() { return Group(quotes_, "\"") + R"((?:[^"\\]|\\.)*")"; }
  std::string SingleQuoted() { return Group(quotes_, "'") + "[^']*'"; }
  // A group written back after the marker.
  std::string After(std::string_view body) { return Group(after_, body); }

  std::string Replacement() const {
    std::string quotes;
    for (const int n : quotes_) quotes += "$" + std::to_string(n);
    std::string replacement;
    for (const int n : kept_) replacement += "$" + std::to_string(n);
    replacement += quotes + "***" + quotes;
    for (const int n : after_) replacement += "$" + std::to_string(n);
    return replacement;
  }

 private:
  std::string Group(std::vector<int>& role, std::string_view body) {
    role.push_back(++groups_);
    return "(" + std::string(body) + ")";
  }
  int groups_ = 0;
  std::vector<int> kept_, quotes_, after_;
};

constexpr std::string_view kBlank = "[[:space:]]";
// The characters of a name that a word may end.
constexpr std::string_view kNameCharacter = "[a-z0-9_.-]";
// An unquoted value runs to a blank; a quote inside it goes with it unless
// it closes something (a blank, a quote, or one of ],;)} after it).
constexpr std::string_view kUnquotedRest =
    R"([^[:space:]"']*(?:["'][^][:space:]"',;)}][^[:space:]"']*)*)";

}  // namespace

ScrubRule SecretScrubRule(std::span<const std::string> extra_words) {
  std::string words;  // every needed word but pwd
  for (const std::string_view word : NeededWords(extra_words)) {
    if (word == "pwd") continue;
    words += WordPattern(word) + "|";
  }
  const std::string any_word = "(?:" + words + "pwd)";
  // pwd ending a longer name (MYSQL_PWD) is as any other word; alone, see below.
  const std::string ending_word = "(?:" + words + std::string(kNameCharacter) + "pwd)";
  const std::string rest(kUnquotedRest);

  // Groups are numbered in the order they are written, so each piece is
  // appended in a statement of its own, left to right.
  Builder b;
  std::string pattern = "(?i)";
  auto quoted = [&] {
    pattern += b.DoubleQuoted() + "|";
    pattern += b.SingleQuoted();
  };
  // = or : and blanks, then any value; or : and a quoted value.
  auto separator_and_value = [&](const std::string& unquoted) {
    pattern += "(?:" + b.Kept(R"(["']?(?:=|[[:space:]]*:[[:space:]]+))") + "(?:";
    quoted();
    pattern += "|" + unquoted + ")|" + b.Kept(R"(["']?[[:space:]]*:)") + "(?:";
    quoted();
    pattern += "))";
  };

  // --NAME VALUE, -NAME VALUE: the dash starts a word of the text.
  pattern += b.Kept("(?:^|[^a-z0-9_.-])--?" + std::string(kNameCharacter) + "*?" + any_word +
                    std::string(kBlank) + "+");
  pattern += "(?:";
  quoted();
  pattern += R"(|(?:[^-[:space:]"']|-[^-[:space:]"']))" + rest + ")";
  // NAME=VALUE, NAME: VALUE, NAME:"VALUE".
  pattern += "|" + b.Kept(ending_word);
  separator_and_value(R"([^[:space:]"'])" + rest);
  // PWD=/home/admin (sudo logs it with every command) is a folder.
  pattern += "|" + b.Kept("pwd");
  separator_and_value(R"([^/[:space:]"'])" + rest);
  // Authorization: SCHEME VALUE, or VALUE alone.
  pattern +=
      "|" + b.Kept(R"(authorization["']?[[:space:]]*[:=][[:space:]]*["']?(?:[a-z][a-z-]*[[:space:]]+)?)");
  pattern += R"([^[:space:]"'])" + rest;
  // scheme://user:VALUE@host: the last @ before the path ends the password.
  pattern += "|" + b.Kept("://[^[:space:]/?#@:]*:");
  pattern += "[^[:space:]/?#]+" + b.After("@");
  return {.pattern = pattern, .replacement = b.Replacement()};
}

}  // namespace talvorn::installer
