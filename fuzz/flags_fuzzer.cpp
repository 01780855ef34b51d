// The option parser over arbitrary argument vectors (the input split at NUL
// bytes, as the kernel hands them over). Checked:
//   - every error message has one of the four forms;
//   - parsing stops only at a word, a lone "-" or after "--", and what
//     follows that point changes nothing: the arguments before it parse to
//     the same options and the same stopping point;
//   - every recorded secret lies inside its argument, and wiping the
//     secrets leaves every other byte alone and parses to the same result
//     with the secret values turned into 'x' runs;
//   - "%q" quoting reads back, by a separate decoder of the quoted-string
//     syntax, to exactly the bytes quoted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/base/quote.h"
#include "internal/cli/flags.h"

namespace {

using fuzz::Fail;
using talvorn::cli::ParseOptions;
using talvorn::cli::ParseResult;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a double-quoted string literal: the escapes \a \b \f \n \r \t \v
// \\ \" \xHH \uHHHH \UHHHHHHHH; anything else but a bare quote, a
// backslash or a control byte stands for itself. Nothing on a syntax error.
std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    int digits = 0;
    switch (quoted[i]) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (quoted.size() - i - 1 < static_cast<std::size_t>(digits)) return std::nullopt;
    std::uint32_t value = 0;
    for (int d = 0; d < digits; ++d) {
      const int h = HexValue(quoted[++i]);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    if (digits == 2) {
      out += static_cast<char>(value);
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      fuzz::AppendUTF8(out, value);
    }
  }
  return out;
}

void CheckQuote(std::string_view text) {
  const std::string quoted = talvorn::Quote(text);
  const auto back = Unquote(quoted);
  if (!back) Fail("Quote produced a malformed literal");
  if (*back != text) Fail("Quote does not read back to its input");
}

bool SameOptions(const talvorn::cli::Options& a, const talvorn::cli::Options& b) {
  return a.gateway == b.gateway && a.ou == b.ou && a.cluster_name == b.cluster_name &&
         a.token == b.token && a.api_key_id == b.api_key_id && a.api_key_secret == b.api_key_secret &&
         a.version == b.version;
}

void CheckStoppingPoint(const std::vector<std::string>& args, const ParseResult& parsed) {
  const std::size_t rest = parsed.rest;
  if (rest > args.size()) Fail("parsing stopped beyond the arguments");
  if (rest < args.size()) {
    const std::string& next = args[rest];
    const bool stop_word = next.size() < 2 || next[0] != '-';
    const bool after_end = rest > 0 && args[rest - 1] == "--";
    if (!stop_word && !after_end) Fail("parsing stopped before an option");
  }
  const std::vector<std::string> taken(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(rest));
  const ParseResult prefix = ParseOptions(taken);
  if (prefix.outcome != ParseResult::Outcome::kOk || prefix.rest != rest ||
      !SameOptions(prefix.options, parsed.options)) {
    Fail("the arguments after the stopping point changed the result");
  }
}

bool IsKnownError(std::string_view message) {
  for (std::string_view prefix : {"flag provided but not defined: -", "bad flag syntax: ",
                                  "flag needs an argument: -", "invalid boolean value \""}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = input.find('\0', start);
      args.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  const ParseResult parsed = ParseOptions(args);
  if (parsed.outcome == ParseResult::Outcome::kError) {
    if (!IsKnownError(parsed.message)) Fail("unknown error message");
    if (parsed.message.starts_with("invalid boolean value ") &&
        !parsed.message.ends_with(" for -version: parse error")) {
      Fail("boolean error names another option");
    }
  } else if (!parsed.message.empty()) {
    Fail("a message without an error");
  }
  if (parsed.outcome == ParseResult::Outcome::kOk) CheckStoppingPoint(args, parsed);

  // Wipe the secrets the way main does, in a C argument vector.
  std::vector<std::string> storage = args;
  std::string program = "talvorn-linux-agent";
  std::vector<char*> argv = {program.data()};
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> expected = args;
  for (const auto& span : parsed.secrets) {
    if (span.index >= args.size() || span.offset > args[span.index].size()) {
      Fail("secret outside the argument list");
    }
    std::string& arg = expected[span.index];
    for (std::size_t i = span.offset; i < arg.size(); ++i) arg[i] = 'x';
  }
  talvorn::cli::HideSecrets(static_cast<int>(argv.size() - 1), argv.data(), parsed.secrets);
  if (storage != expected) Fail("wiping touched more or less than the secrets");

  const ParseResult again = ParseOptions(storage);
  if (again.outcome != parsed.outcome || again.message != parsed.message || again.rest != parsed.rest) {
    Fail("wiping the secrets changed the outcome");
  }
  const auto& a = parsed.options;
  const auto& b = again.options;
  if (a.gateway != b.gateway || a.ou != b.ou || a.cluster_name != b.cluster_name ||
      a.api_key_id != b.api_key_id || a.version != b.version ||
      b.token != std::string(a.token.size(), 'x') ||
      b.api_key_secret != std::string(a.api_key_secret.size(), 'x')) {
    Fail("wiping the secrets changed the options");
  }

  for (const auto& arg : args) CheckQuote(arg);
  return 0;
}
