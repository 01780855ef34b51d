// When a gateway token expires, read from its JWT payload for the report.
#include "internal/installer/token_expiry.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace talvorn::installer {
namespace {

using Json = nlohmann::json;

// 9999-12-31T23:59:59Z: the last time with a four-digit year.
constexpr std::int64_t kLastExpiry = 253402300799;

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The JSON object that base64url `part` encodes, or nothing.
std::optional<Json> DecodeObject(std::string_view part) {
  const auto bytes = Base64UrlDecode(part);
  // The JSON reader would stop at a NUL byte and take what came before it;
  // JSON text never holds one.
  if (!bytes || bytes->find('\0') != std::string::npos) return std::nullopt;
  // No exceptions: a malformed document gives a "discarded" value.
  Json document = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  return document;
}

std::string UtcTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // Padding, when present, makes whole groups of four.
  std::size_t length = text.size();
  if (length > 0 && text[length - 1] == '=') {
    if (length % 4 != 0) return std::nullopt;
    --length;
    if (text[length - 1] == '=') --length;
  }
  if (length % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(length * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int value = Base64UrlValue(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

std::optional<std::int64_t> TokenExpiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  if (!DecodeObject(token.substr(0, first))) return std::nullopt;
  const auto payload = DecodeObject(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  const auto exp = payload->find("exp");
  if (exp == payload->end()) return std::nullopt;
  if (exp->is_number_unsigned()) {
    const auto value = exp->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(kLastExpiry)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (exp->is_number_integer()) {
    const auto value = exp->get<std::int64_t>();
    if (value < 0 || value > kLastExpiry) return std::nullopt;
    return value;
  }
  if (exp->is_number_float()) {
    const double value = std::floor(exp->get<double>());
    // NaN fails both comparisons' negations; the JSON reader gives none.
    if (!(value >= 0 && value <= static_cast<double>(kLastExpiry))) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

std::optional<std::string> TokenExpiryLine(std::string_view token,
                                           std::chrono::system_clock::time_point now) {
  const auto exp = TokenExpiry(token);
  if (!exp) return std::nullopt;
  const std::int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (*exp <= now_seconds) return "Warning: Gateway token expired at " + UtcTime(*exp);
  // Unsigned, so that no `now` however far back overflows the difference.
  const std::uint64_t minutes =
      (static_cast<std::uint64_t>(*exp) - static_cast<std::uint64_t>(now_seconds)) / 60;
  return "Gateway token expires at " + UtcTime(*exp) + " (in " + std::to_string(minutes / 60) + " h " +
         std::to_string(minutes % 60) + " min)";
}

void PrintTokenExpiry(std::string_view token) {
  if (const auto line = TokenExpiryLine(token, std::chrono::system_clock::now())) {
    std::printf("%s\n", line->c_str());
  }
}

}  // namespace talvorn::installer
