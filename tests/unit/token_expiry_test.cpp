// When a gateway token expires: base64url, the JWT "exp" claim and the line
// the installer prints, at a fixed time.
#include <gtest/gtest.h>

#include <chrono>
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

std::string ExpPayload(std::int64_t exp) {
  return R"({"sub":"host-agent","exp":)" + std::to_string(exp) + R"(,"iat":1797327000})";
}

system_clock::time_point At(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

TEST(Base64UrlDecodeTest, DecodesTheUrlAlphabetWithOrWithoutPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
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
    EXPECT_EQ(Base64UrlDecode(c.text), c.bytes);
  }
}

TEST(TokenExpiryTest, ReadsANumericExpFromAJwtPayloadOnly) {
  struct Case {
    const char* label;
    std::string token;
    std::optional<std::int64_t> exp;
  };
  const Case cases[] = {
      {"integer", Jwt(ExpPayload(kNow)), kNow},
      {"fraction dropped", Jwt(R"({"exp":1797413400.999})"), kNow},
      {"exponent form", Jwt(R"({"exp":1.7974134e9})"), kNow},
      {"last exp wins", Jwt(R"({"exp":1,"exp":1797413400})"), kNow},
      {"no signature (unsecured JWT)", Base64Url(R"({"alg":"none"})") + "." + Base64Url(R"({"exp":5})") + ".", 5},
      {"padded parts", "eyJhbGciOiJub25lIn0=." + Base64Url(R"({"exp":77})") + ".x", 77},
      {"zero", Jwt(R"({"exp":0})"), 0},
      {"last second of year 9999", Jwt(R"({"exp":253402300799})"), 253402300799},
      {"after year 9999", Jwt(R"({"exp":253402300800})"), std::nullopt},
      {"beyond 64 bits", Jwt(R"({"exp":18446744073709551616})"), std::nullopt},
      {"huge float", Jwt(R"({"exp":1e300})"), std::nullopt},
      {"negative", Jwt(R"({"exp":-1})"), std::nullopt},
      {"string", Jwt(R"({"exp":"1797413400"})"), std::nullopt},
      {"boolean", Jwt(R"({"exp":true})"), std::nullopt},
      {"null", Jwt(R"({"exp":null})"), std::nullopt},
      {"no exp", Jwt(R"({"sub":"x","iat":1797413400})"), std::nullopt},
      {"exp in another letter case", Jwt(R"({"EXP":1797413400})"), std::nullopt},
      {"exp nested, not at the top", Jwt(R"({"claims":{"exp":1797413400}})"), std::nullopt},
      {"payload an array", Jwt(R"([{"exp":1797413400}])"), std::nullopt},
      {"payload not JSON", Jwt("exp=1797413400"), std::nullopt},
      {"payload with text after the object", Jwt(R"({"exp":5} x)"), std::nullopt},
      {"payload with a NUL byte after the object", Jwt(std::string(R"({"exp":5})") + '\0' + "x"),
       std::nullopt},
      {"header not a JSON object", Jwt(ExpPayload(kNow), R"("JWT")"), std::nullopt},
      {"header not base64url", "ey+J." + Base64Url(ExpPayload(kNow)) + ".sig", std::nullopt},
      {"opaque token", "tok-A-kX3vQ9mR2pL7wZ5n", std::nullopt},
      {"empty", "", std::nullopt},
      {"two parts", Base64Url("{}") + "." + Base64Url(ExpPayload(kNow)), std::nullopt},
      {"four parts", Jwt(ExpPayload(kNow)) + ".more", std::nullopt},
      {"five parts (an encrypted token)", Jwt(ExpPayload(kNow)) + ".a.b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TokenExpiry(c.token), c.exp);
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
  const Case cases[] = {
      {"24 h ahead, the run 30 s later", kNow + day, At(kNow + 30),
       "Gateway token expires at " + at + " (in 23 h 59 min)"},
      {"exactly 24 h ahead", kNow + day, At(kNow), "Gateway token expires at " + at + " (in 24 h 0 min)"},
      {"10 min ahead", kNow + 600, At(kNow), "Gateway token expires at 2026-12-16T09:40:00Z (in 0 h 10 min)"},
      {"9 min 59 s ahead", kNow + 599, At(kNow),
       "Gateway token expires at 2026-12-16T09:39:59Z (in 0 h 9 min)"},
      {"more than a day: hours go on", kNow + std::int64_t{49} * 3600 + std::int64_t{5} * 60 + 59, At(kNow),
       "Gateway token expires at 2026-12-18T10:35:59Z (in 49 h 5 min)"},
      {"a second left", kNow + 1, At(kNow), "Gateway token expires at 2026-12-16T09:30:01Z (in 0 h 0 min)"},
      {"a fraction of a second into the last second", kNow + 1, At(kNow) + std::chrono::milliseconds(999),
       "Gateway token expires at 2026-12-16T09:30:01Z (in 0 h 0 min)"},
      {"expires this very second", kNow, At(kNow), "Warning: Gateway token expired at 2026-12-16T09:30:00Z"},
      {"expired an hour ago", kNow - 3600, At(kNow), "Warning: Gateway token expired at 2026-12-16T08:30:00Z"},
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
  for (const std::string& token : {std::string("tok-A-kX3vQ9mR2pL7wZ5n"), std::string(""),
                                   Jwt(R"({"sub":"host"})"), Jwt(R"({"exp":"soon"})")}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(TokenExpiryLine(token, At(kNow)), std::nullopt);
  }
}

}  // namespace
}  // namespace talvorn::installer
