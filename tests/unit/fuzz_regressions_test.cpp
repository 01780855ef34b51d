// Inputs the fuzzers (fuzz/) found to be mishandled, kept as regression
// cases next to the parsers' own tests.
#include <gtest/gtest.h>
#include <string>

#include "internal/installer/token.h"

namespace talvorn::installer {
namespace {

std::string Outcome(const Result<std::string>& r) { return r ? "token " + *r : r.error().message(); }

// The JSON library stops reading at a NUL byte, so anything after one went
// unseen: a valid answer followed by a NUL and garbage was accepted.
TEST(FuzzRegressionsTest, TokenAnswerWithANulByteIsNotJson) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"after the value", "{\"token\":\"\"}\0\0\0"s,
       "failed to parse token response: syntax error at byte 13: a NUL byte is not JSON text"},
      {"after the value, then garbage", "{\"token\":\"abc\"}\0garbage"s,
       "failed to parse token response: syntax error at byte 16: a NUL byte is not JSON text"},
      {"inside the token", "{\"token\":\"a\0b\"}"s,
       "failed to parse token response: syntax error at byte 12: a NUL byte is not JSON text"},
      {"alone", "\0"s,
       "failed to parse token response: syntax error at byte 1: a NUL byte is not JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Outcome(DecodeTokenResponse(200, c.body)), c.outcome);
  }
}

}  // namespace
}  // namespace talvorn::installer
