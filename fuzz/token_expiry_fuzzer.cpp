// The expiry line of a gateway token, over arbitrary tokens and clocks.
//   - Any text: no line unless the token has exactly three dot-separated
//     parts; a line is one of the two forms, with a well-formed UTC time and
//     only digits where the token's values go, so no text of the token can
//     reach the terminal. Base64url text that decodes encodes back to text
//     that decodes to the same bytes.
//   - A JWT built here from a chosen "exp" (a whole number within years
//     1970-9999), a chosen "now" and any other payload member: the exact
//     line, worked out by a second computation of the civil date (days to
//     year, month and day by counting, not by the C library).
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/installer/token_expiry.h"
#include "tests/support/base64url.h"

namespace {

using fuzz::Fail;
using std::chrono::system_clock;
using talvorn::testing::Base64Url;

constexpr std::int64_t kLastExpiry = 253402300799;

std::string TwoDigits(std::int64_t n) {
  return std::string(1, static_cast<char>('0' + n / 10)) +
         std::string(1, static_cast<char>('0' + n % 10));
}

bool IsLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// YYYY-MM-DDTHH:MM:SSZ, by counting years and months from 1970.
std::string UtcText(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  std::int64_t year = 1970;
  while (days >= (IsLeap(year) ? 366 : 365)) days -= IsLeap(year++) ? 366 : 365;
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (true) {
    const int length = kMonthDays[month] + (month == 1 && IsLeap(year) ? 1 : 0);
    if (days < length) break;
    days -= length;
    ++month;
  }
  return std::to_string(year) + "-" + TwoDigits(month + 1) + "-" + TwoDigits(days + 1) + "T" +
         TwoDigits(rest / 3600) + ":" + TwoDigits(rest / 60 % 60) + ":" + TwoDigits(rest % 60) + "Z";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DDTHH:MM:SSZ in shape.
bool IsTimeShape(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'd' ? !IsDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

// "N h M min)" with M below 60.
bool IsTimeLeftShape(std::string_view text) {
  const std::size_t h = text.find(" h ");
  if (h == 0 || h == std::string_view::npos || !text.ends_with(" min)")) return false;
  const std::string_view hours = text.substr(0, h);
  const std::string_view minutes = text.substr(h + 3, text.size() - h - 3 - 5);
  for (const char c : hours)
    if (!IsDigit(c)) return false;
  if (minutes.empty() || minutes.size() > 2) return false;
  for (const char c : minutes)
    if (!IsDigit(c)) return false;
  return std::stoi(std::string(minutes)) < 60;
}

void CheckShape(const std::string& line) {
  constexpr std::string_view kExpired = "Warning: Gateway token expired at ";
  constexpr std::string_view kExpires = "Gateway token expires at ";
  std::string_view text = line;
  if (text.starts_with(kExpired)) {
    if (!IsTimeShape(text.substr(kExpired.size()))) Fail("an expired line of another shape");
    return;
  }
  if (!text.starts_with(kExpires)) Fail("a line that is neither form");
  text.remove_prefix(kExpires.size());
  if (!IsTimeShape(text.substr(0, 20)) || text.substr(20, 5) != " (in " ||
      !IsTimeLeftShape(text.substr(25))) {
    Fail("an expiry line of another shape");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The system clock counts nanoseconds: about 292 years either side of
  // 1970; 2^33 seconds stays within them.
  const std::int64_t now =
      input.ConsumeIntegralInRange<std::int64_t>(-(std::int64_t{1} << 33), std::int64_t{1} << 33);
  const auto clock = system_clock::time_point(std::chrono::seconds(now));

  if (input.ConsumeBool()) {
    const std::string token = input.ConsumeRemainingBytesAsString();
    const auto line = talvorn::installer::TokenExpiryLine(token, clock);
    std::size_t dots = 0;
    for (const char c : token) dots += c == '.';
    if (line) {
      if (dots != 2) Fail("a line for a token without three parts");
      CheckShape(*line);
    }
    if (const auto bytes = talvorn::installer::Base64UrlDecode(token)) {
      if (talvorn::installer::Base64UrlDecode(Base64Url(*bytes)) != bytes) {
        Fail("decoded bytes do not survive encoding again");
      }
    }
    return 0;
  }

  const std::int64_t exp = input.ConsumeIntegralInRange<std::int64_t>(0, kLastExpiry);
  const std::string other = input.ConsumeRandomLengthString(64);
  const std::string signature = input.ConsumeRandomLengthString(16);
  if (signature.find('.') != std::string::npos) return 0;
  nlohmann::json payload = nlohmann::json::object();
  payload[input.ConsumeBool() ? "sub" : "jti"] = other;
  payload["exp"] = exp;
  const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string token =
      Base64Url(R"({"alg":"ES256","typ":"JWT"})") + "." + Base64Url(text) + "." + signature;

  const auto line = talvorn::installer::TokenExpiryLine(token, clock);
  if (!line) Fail("no line for a JWT with exp");
  std::string expected;
  if (exp <= now) {
    expected = "Warning: Gateway token expired at " + UtcText(exp);
  } else {
    const std::int64_t minutes = (exp - now) / 60;
    expected = "Gateway token expires at " + UtcText(exp) + " (in " + std::to_string(minutes / 60) +
               " h " + std::to_string(minutes % 60) + " min)";
  }
  if (*line != expected) Fail("another line than the exp and the clock give");
  return 0;
}
