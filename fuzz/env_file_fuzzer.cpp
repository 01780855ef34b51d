// The environment file's text over arbitrary values, checked against an
// independent reading of the file the way systemd's EnvironmentFile= reads
// it (ReadAsSystemd below):
//   - a value with a carriage return, a line feed or a NUL byte is refused,
//     and the refusal names the first such key and no value;
//   - otherwise the text reads back to exactly the keys in their order, each
//     with its value unchanged, the token line only for a token: no value
//     can change or hide another key;
//   - a value that systemd reads back as itself when written bare is
//     written bare, so such files stay byte for byte what they always were.
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/installer/config.h"
#include "internal/installer/environment_file.h"

namespace {

using fuzz::Fail;
using Entries = std::vector<std::pair<std::string, std::string>>;

bool IsIn(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// systemd's reading of an environment file (env-file.c, parse_env_file_internal):
// "#" or ";" first on a line starts a comment; white space around keys and
// before values is skipped; an unquoted value loses its trailing white
// space, and a backslash in it takes the next character literally (a line
// feed: the line continues); '...' is taken literally; in "..." a backslash
// drops before one of " \ ` $, vanishes with a following line feed, and
// stays before anything else. Quoted and unquoted pieces join up to the end
// of the line. Later assignments of a key win; here every one is kept, in
// order, so that the oracle sees duplicates.
Entries ReadAsSystemd(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r";
  constexpr std::string_view kNewline = "\n\r";
  enum class State {
    kPreKey,
    kKey,
    kPreValue,
    kValue,
    kValueEscape,
    kSingle,
    kDouble,
    kDoubleEscape,
    kComment,
    kCommentEscape,
  };
  Entries entries;
  State state = State::kPreKey;
  std::string key, value;
  std::size_t key_end = std::string::npos, value_end = std::string::npos;
  auto push = [&] {
    if (key_end != std::string::npos) key.resize(key_end);
    if (state == State::kValue && value_end != std::string::npos) value.resize(value_end);
    entries.emplace_back(key, value);
    key.clear();
    value.clear();
  };
  for (const char c : text) {
    if (c == '\0') break;
    switch (state) {
      case State::kPreKey:
        if (IsIn(c, "#;")) {
          state = State::kComment;
        } else if (!IsIn(c, kWhitespace)) {
          state = State::kKey;
          key_end = std::string::npos;
          key += c;
        }
        break;
      case State::kKey:
        if (IsIn(c, kNewline)) {
          state = State::kPreKey;
          key.clear();
        } else if (c == '=') {
          state = State::kPreValue;
          value_end = std::string::npos;
        } else {
          if (!IsIn(c, kWhitespace)) {
            key_end = std::string::npos;
          } else if (key_end == std::string::npos) {
            key_end = key.size();
          }
          key += c;
        }
        break;
      case State::kPreValue:
        if (IsIn(c, kNewline)) {
          push();
          state = State::kPreKey;
        } else if (c == '\'') {
          state = State::kSingle;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '\\') {
          state = State::kValueEscape;
        } else if (!IsIn(c, kWhitespace)) {
          state = State::kValue;
          value += c;
        }
        break;
      case State::kValue:
        if (IsIn(c, kNewline)) {
          push();
          state = State::kPreKey;
        } else if (c == '\\') {
          state = State::kValueEscape;
          value_end = std::string::npos;
        } else {
          if (!IsIn(c, kWhitespace)) {
            value_end = std::string::npos;
          } else if (value_end == std::string::npos) {
            value_end = value.size();
          }
          value += c;
        }
        break;
      case State::kValueEscape:
        state = State::kValue;
        if (!IsIn(c, kNewline)) value += c;
        break;
      case State::kSingle:
        if (c == '\'') {
          state = State::kPreValue;
        } else {
          value += c;
        }
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kPreValue;
        } else if (c == '\\') {
          state = State::kDoubleEscape;
        } else {
          value += c;
        }
        break;
      case State::kDoubleEscape:
        state = State::kDouble;
        if (IsIn(c, "\"\\`$")) {
          value += c;
        } else if (c != '\n') {
          value += '\\';
          value += c;
        }
        break;
      case State::kComment:
        if (c == '\\') {
          state = State::kCommentEscape;
        } else if (IsIn(c, kNewline)) {
          state = State::kPreKey;
        }
        break;
      case State::kCommentEscape: state = IsIn(c, kNewline) ? State::kPreKey : State::kComment; break;
    }
  }
  switch (state) {
    case State::kPreValue:
    case State::kValue:
    case State::kValueEscape:
    case State::kSingle:
    case State::kDouble:
    case State::kDoubleEscape: push(); break;
    default: break;
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  talvorn::installer::Config config;
  config.Gateway = input.ConsumeRandomLengthString(256);
  config.OU = input.ConsumeRandomLengthString(256);
  config.GatewayToken = input.ConsumeRandomLengthString(1024);
  const std::string host = input.ConsumeRandomLengthString(256);
  const std::string cluster = input.ConsumeRandomLengthString(256);
  const std::string entity = input.ConsumeRemainingBytesAsString();

  Entries lines = {
      {"GATEWAY_OTLP_ENDPOINT", "https://" + config.Gateway},
      {"HOSTNAME", host},
      {"K8S_CLUSTER_NAME", cluster},
      {"OU", config.OU},
      {"ENTITY_ID", entity},
  };
  if (!config.GatewayToken.empty()) lines.emplace_back("GATEWAY_TOKEN", config.GatewayToken);

  const auto text = talvorn::installer::BuildEnvironmentFile(config, host, cluster, entity);

  for (const auto& [key, value] : lines) {
    const bool line_break = value.find_first_of("\r\n") != std::string::npos;
    const bool nul = value.find('\0') != std::string::npos;
    if (!line_break && !nul) continue;
    if (text) Fail("a value with a line break or a NUL byte was written");
    const std::string expected =
        "value of " + key + (line_break ? " holds a line break" : " holds a NUL byte");
    if (text.error().message() != expected) Fail("the refusal names another key, or more");
    return 0;
  }
  if (!text) Fail("values without line breaks or NUL bytes were refused");

  if (ReadAsSystemd(*text) != lines) Fail("systemd would read other keys or values");

  std::string_view rest = *text;
  for (const auto& [key, value] : lines) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    // Whether the value, written bare, would read back as itself.
    const bool reads_bare = ReadAsSystemd(key + "=" + value + "\n") == Entries{{key, value}};
    if (reads_bare && line.substr(key.size() + 1) != value) {
      Fail("a value that needs no quoting was changed");
    }
  }
  return 0;
}
