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

// The JSON library refuses a number beyond a double's range, so such a
// number anywhere in the answer made it a parse error; its value never
// matters, only that it is a number.
TEST(FuzzRegressionsTest, TokenAnswerWithANumberBeyondADoubleIsStillJson) {
  const std::string huge_integer(400, '9');
  struct Case {
    const char* label;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"the fuzzer's input", "{\"to]ke!IIIn\":123e464444}", "token exchange returned empty token"},
      {"beside the token", "{\"expires\":-1E+999,\"token\":\"abc\",\"n\":[1e999,2.5e-999]}", "token abc"},
      {"digits alone", "{\"n\":" + huge_integer + ",\"token\":\"abc\"}", "token abc"},
      {"inside the token", "{\"token\":\"1e999\"}", "token 1e999"},
      {"as the token", "{\"token\":1e999}",
       "failed to parse token response: the token member is a JSON number, not a string"},
      {"as the answer", "1e999",
       "failed to parse token response: cannot decode a JSON number as the token response object"},
      {"before a syntax error, which keeps its place", "{\"n\":1e999,}",
       "failed to parse token response: parse error at line 1, column 12: syntax error while "
       "parsing object key - unexpected '}'; expected string literal"},
      {"a second exponent", "{\"n\":31e77777777731e7}",
       "failed to parse token response: number overflow parsing '31e77777777731'"},
      {"cut short", "{\"n\":1e}",
       "failed to parse token response: parse error at line 1, column 8: syntax error while "
       "parsing value - invalid number; expected '+', '-', or digit after exponent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Outcome(DecodeTokenResponse(200, c.body)), c.outcome);
  }
}

}  // namespace
}  // namespace talvorn::installer
