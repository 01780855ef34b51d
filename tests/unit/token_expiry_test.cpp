// When a gateway token expires: base64url, the JWT "exp" claim and the line
// the installer prints, at a fixed time.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/installer/token_expiry.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-16T09:30:00Z
constexpr std::int64_t kNow = 1797413400;

using testing::Base64Url;

std::string Jwt(std::string_view payload, std::string_view header = R"({"alg":"RS256","typ":"JWT"})") {
  return testing::MakeJwt(payload, header);
}

// The expiry is written as a bare JSON number between two other members, so the reader has to pick
// it out by name. The "iat" value is kNow less 86400, one day earlier.
std::string ExpPayload(std::int64_t exp) {
  return R"({"sub":"host-agent","exp":)" + std::to_string(exp) + R"(,"iat":1797327000})";
}

// Tests pass this time in as the current time, so their results do not depend on the real clock.
system_clock::time_point At(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

TEST(Base64UrlDecodeTest, DecodesTheUrlAlphabetWithOrWithoutPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Four characters carry three bytes. Two left over give one byte and three give two, but a
  // single one has only 6 bits, so "Q" and "QUJDR" fail. Padding may be left out, yet if present
  // it must fill the group to exactly four: "QQ==" passes, "QQ=" does not. In "QR" the bits are
  // 010000 010001: the first eight make "A" and the last four are ignored.
  const Case cases[] = {
      {"", ""},
      {"QQ", "A"},
      {"QQ==", "A"},
      {"QUI", "AB"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"-_-_", "\xfb\xff\xbf"},
      {"QR", "A"},  // bits after the last byte are not looked at
      {"Q", std::nullopt},
      {"QUJDR", std::nullopt},
      {"QQ=", std::nullopt},
      {"QQ===", std::nullopt},
      {"Q===", std::nullopt},
      {"Q=Q=", std::nullopt},
      {"+/+/", std::nullopt},  // the standard alphabet's two characters
      {"QU I", std::nullopt},
      {"QUI\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty text must give an optional that holds an empty string, which differs from the
    // nullopt of a failure.
    EXPECT_EQ(Base64UrlDecode(c.text), c.bytes);
  }
}

// The cases live in a data file that the Ansible module's test reads too, so
// that both readers of a token agree.
TEST(TokenExpiryTest, ReadsANumericExpFromAJwtPayloadOnly) {
  const auto document = nlohmann::json::parse(testing::ReadFileOrDie(
      std::string(testing::kSourceDir) +
      "/deploy/ansible_collections/talvorn/linux_agent/tests/unit/cases/token_expiry_cases.json"));
  const auto& cases = document.at("cases");
  // Without any cases the loop would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("label").get<std::string>());
    std::string token;
    if (c.contains("token")) {
      token = c.at("token").get<std::string>();
    } else {
      // A raw member goes into the token as written, which lets a case hold a part that is not
      // valid base64url. Otherwise the JSON text, or the fallback when there is none, is encoded
      // first.
      const auto part = [&c](const char* raw, const char* json, const char* fallback) {
        if (c.contains(raw)) return c.at(raw).get<std::string>();
        return Base64Url(c.contains(json) ? c.at(json).get<std::string>() : std::string(fallback));
      };
      // Signature and suffix are not encoded. The suffix follows the signature with no dot of its
      // own, so a case that wants a further part must include the dot.
      token = part("raw_header", "header", R"({"alg":"RS256","typ":"JWT"})") + "." +
              part("raw_payload", "payload", "") + "." +
              c.value("signature", std::string("c2lnbmF0dXJl")) + c.value("suffix", std::string());
    }
    // A null here means that no expiry may be found. The member itself is required, as at() throws
    // when it is absent.
    const auto& exp = c.at("exp");
    EXPECT_EQ(TokenExpiry(token),
              exp.is_null() ? std::nullopt : std::optional<std::int64_t>(exp.get<std::int64_t>()));
  }
}

TEST(TokenExpiryLineTest, TellsTheTimeLeftInWholeMinutesRoundedDown) {
  struct Case {
    const char* label;
    std::int64_t exp;
    system_clock::time_point now;
    std::string line;
  };
  const std::string at = "2026-12-17T09:30:00Z";
  const std::int64_t day = std::int64_t{24} * 3600;
  // A token counts as expired from the very second of its expiry, while 1 ms before it there are
  // still 0 h 0 min left. Worked case: 24 h ahead less 30 s is 86370 s, or 1439 full minutes,
  // hence 23 h 59 min. For year 9999 and the 1677 clock the time left is more than 64 bits of
  // nanoseconds can hold, so it has to be worked out in a coarser unit.
  const Case cases[] = {
      {"24 h ahead, the run 30 s later", kNow + day, At(kNow + 30),
       "Gateway token expires at " + at + " (in 23 h 59 min)"},
      {"exactly 24 h ahead", kNow + day, At(kNow), "Gateway token expires at " + at + " (in 24 h 0 min)"},
      {"10 min ahead", kNow + 600, At(kNow),
       "Gateway token expires at 2026-12-16T09:40:00Z (in 0 h 10 min)"},
      {"9 min 59 s ahead", kNow + 599, At(kNow),
       "Gateway token expires at 2026-12-16T09:39:59Z (in 0 h 9 min)"},
      {"more than a day: hours go on", kNow + std::int64_t{49} * 3600 + std::int64_t{5} * 60 + 59,
       At(kNow), "Gateway token expires at 2026-12-18T10:35:59Z (in 49 h 5 min)"},
      {"a second left", kNow + 1, At(kNow),
       "Gateway token expires at 2026-12-16T09:30:01Z (in 0 h 0 min)"},
      {"a fraction of a second into the last second", kNow + 1, At(kNow) + std::chrono::milliseconds(999),
       "Gateway token expires at 2026-12-16T09:30:01Z (in 0 h 0 min)"},
      {"expires this very second", kNow, At(kNow),
       "Warning: Gateway token expired at 2026-12-16T09:30:00Z"},
      {"expired an hour ago", kNow - 3600, At(kNow),
       "Warning: Gateway token expired at 2026-12-16T08:30:00Z"},
      {"expired at the epoch", 0, At(kNow), "Warning: Gateway token expired at 1970-01-01T00:00:00Z"},
      {"the last second of year 9999", 253402300799, At(kNow),
       "Gateway token expires at 9999-12-31T23:59:59Z (in 69890246 h 29 min)"},
      // The earliest clock there is, as far back as nanoseconds reach.
      {"a clock in 1677", 60, system_clock::time_point::min(),
       "Gateway token expires at 1970-01-01T00:01:00Z (in 2562047 h 48 min)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TokenExpiryLine(Jwt(ExpPayload(c.exp)), c.now), c.line);
  }
}

TEST(TokenExpiryLineTest, NoLineForATokenWithoutAnExpiry) {
  // The plain literals are wrapped in std::string because the elements of a braced list in a
  // range-for must all have one type. An opaque token, an empty one, a missing "exp" and an "exp"
  // that is a string all give neither a line nor a warning.
  for (const std::string& token : {std::string("tok-A-kX3vQ9mR2pL7wZ5n"), std::string(""),
                                   Jwt(R"({"sub":"host"})"), Jwt(R"({"exp":"soon"})")}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(TokenExpiryLine(token, At(kNow)), std::nullopt);
  }
}

}  // namespace
}  // namespace talvorn::installer
