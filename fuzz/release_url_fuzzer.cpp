// The release-site URL check (TALVORN_RELEASE_URL) over arbitrary bytes,
// against a reference written apart from the parser. Checked:
//   - an accepted value comes back unchanged, and is "https://", a host (a
//     name of letters, digits, '-' and '.' that starts with a letter or a
//     digit, or a bracketed IPv6 address of hex digits, ':' and '.' with a
//     ':' in it) and an optional ":PORT" of 1 to 65535: nothing else;
//   - every refusal is the one message the reference expects: it begins
//     "Invalid TALVORN_RELEASE_URL", names the reason, and ends with the
//     forms expected; the value is shown quoted, except when it holds "@"
//     (a password may be in it): then none of it is shown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/base/quote.h"
#include "internal/installer/release_site.h"

namespace {

using fuzz::Fail;

constexpr std::string_view kExpectedForms = " (expected https://HOST or https://HOST:PORT)";

enum class Verdict { kAccepted, kEmpty, kUserInfo, kScheme, kPathQueryFragment, kHostOrPort };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One to five digits whose value is 1 to 65535.
bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  long value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool IsHostName(std::string_view text) {
  if (text.empty() || !(IsLetter(text[0]) || IsDigit(text[0]))) return false;
  for (char c : text) {
    if (!IsLetter(c) && !IsDigit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsBracketedIPv6(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  const std::string_view inside = text.substr(1, text.size() - 2);
  bool colon = false;
  for (char c : inside) {
    if (c == ':') colon = true;
    if (!IsHex(c) && c != ':' && c != '.') return false;
  }
  return colon;
}

// HOST or HOST:PORT. The port, if any, follows the last ':' that is not
// inside brackets.
bool IsAuthority(std::string_view text) {
  const std::size_t bracket = text.rfind(']');
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view host = text.substr(0, colon);
    return (IsHostName(host) || IsBracketedIPv6(host)) && IsPort(text.substr(colon + 1));
  }
  return IsHostName(text) || IsBracketedIPv6(text);
}

Verdict Reference(std::string_view value) {
  if (value.empty()) return Verdict::kEmpty;
  if (value.find('@') != std::string_view::npos) return Verdict::kUserInfo;
  if (value.substr(0, 8) != "https://") return Verdict::kScheme;
  const std::string_view rest = value.substr(8);
  for (char c : rest) {
    if (c == '/' || c == '?' || c == '#') return Verdict::kPathQueryFragment;
  }
  return IsAuthority(rest) ? Verdict::kAccepted : Verdict::kHostOrPort;
}

std::string ExpectedMessage(Verdict verdict, std::string_view value) {
  const std::string shown = "Invalid TALVORN_RELEASE_URL " + talvorn::Quote(value) + ": ";
  switch (verdict) {
    case Verdict::kEmpty:
      return "Invalid TALVORN_RELEASE_URL: the value is empty" + std::string(kExpectedForms);
    case Verdict::kUserInfo:
      return "Invalid TALVORN_RELEASE_URL: a user name or password is not allowed" +
             std::string(kExpectedForms);
    case Verdict::kScheme: return shown + "it must start with https://" + std::string(kExpectedForms);
    case Verdict::kPathQueryFragment:
      return shown + "a path, query or fragment is not allowed" + std::string(kExpectedForms);
    case Verdict::kHostOrPort: return shown + "invalid host or port" + std::string(kExpectedForms);
    case Verdict::kAccepted: break;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto parsed = talvorn::installer::ParseReleaseURL(value);
  const Verdict expected = Reference(value);
  if (expected == Verdict::kAccepted) {
    if (!parsed) Fail("a valid URL was refused");
    if (*parsed != value) Fail("an accepted URL came back changed");
    return 0;
  }
  if (parsed) Fail("an invalid URL was accepted");
  const std::string& message = parsed.error().message();
  if (!message.starts_with("Invalid TALVORN_RELEASE_URL")) Fail("a refusal without its prefix");
  if (!message.ends_with(kExpectedForms)) Fail("a refusal without the expected forms");
  if (message != ExpectedMessage(expected, value)) Fail("a refusal names another reason");
  return 0;
}
