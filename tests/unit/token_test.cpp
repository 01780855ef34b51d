// The token request body and the meaning of the gateway's answer, without a
// network.
#include <gtest/gtest.h>
#include <string>

#include "internal/installer/token.h"

namespace talvorn::installer {
namespace {

// An empty secret is still sent as a member with an empty string, not left out.
TEST(TokenRequestTest, BodyHoldsTheTwoMembersInOrderWithoutSpaces) {
  auto body = EncodeTokenRequest("abc", "");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"client_id":"abc","client_secret":""})");
  EXPECT_EQ(body->size(), 38u);
}

TEST(TokenRequestTest, StringsUseStandardJsonEscaping) {
  struct Case {
    const char* label;
    std::string secret;
    std::string encoded;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named control characters", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x01\x1f", 2) + std::string(1, '\0'),
       R"("\u0001\u001f\u0000")"},
      {"slash and markup stay as they are", "</x>&", R"("</x>&")"},
      {"non-ASCII text stays UTF-8", "é\u2028€", "\"é\u2028€\""},
      {"DEL is not a control character in JSON", "\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto body = EncodeTokenRequest("id", c.secret);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, R"({"client_id":"id","client_secret":)" + c.encoded + "}");
  }
}

// The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that is cut off here. The
// error names the member only, so neither the id nor the secret can reach a log through it.
TEST(TokenRequestTest, TextThatIsNotUtf8CannotBeEncodedAndIsNotEchoed) {
  auto id = EncodeTokenRequest("ab\xff", "secret");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "client_id is not valid UTF-8");
  auto secret = EncodeTokenRequest("abc", "s3cr\xc3");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "client_secret is not valid UTF-8");
}

// One expected outcome of decoding an answer. An empty `error` selects the success branch of the
// loop, so a case that expects a failure must fill it in; `token` is then not looked at.
struct DecodeCase {
  const char* label;
  long status;
  std::string body;
  std::string token;  // expected token, or empty when an error is expected
  std::string error;
};

TEST(TokenResponseTest, StatusAndBodyDecideTheOutcome) {
  // A missing member, a null and an empty string share this message, which has no parse prefix
  // because the JSON itself was readable.
  const std::string empty = "token exchange returned empty token";
  const std::string parse = "failed to parse token response: ";
  // The status is judged first: 201 fails even with a good token body. Then syntax comes before
  // type, so "[1,2" reports the missing bracket, not the array. Names match at the top level only
  // and without regard to case, by Unicode folding, so the Kelvin sign counts as k. Of repeated
  // members the last one wins, even a null or an empty string, but a wrong type fails at once
  // whatever follows. Columns count from 1: the first object fills columns 1 to 17, so a second
  // one is reported at 18.
  const DecodeCase cases[] = {
      {"token", 200, R"({"token":"tok-1"})", "tok-1", ""},
      {"other members ignored", 200, R"({"expires":3600,"token":"tok-1","x":[1,{"token":5}]})", "tok-1",
       ""},
      {"whitespace around the value", 200, " \r\n\t{ \"token\" : \"tok-1\" }\n", "tok-1", ""},
      {"escapes decoded", 200, R"({"token":"a\"b\u00e9\/"})", "a\"bé/", ""},
      {"name written with escapes", 200, R"({"\u0074oken":"tok-1"})", "tok-1", ""},
      {"name in another case", 200, R"({"Token":"tok-1"})", "tok-1", ""},
      {"name in upper case", 200, R"({"TOKEN":"tok-1"})", "tok-1", ""},
      {"Kelvin sign folds to k", 200,
       "{\"to\xE2\x84\xAA"
       "en\":\"tok-1\"}",
       "tok-1", ""},
      {"last occurrence wins", 200, R"({"token":"first","token":"second"})", "second", ""},
      {"last occurrence wins across cases", 200, R"({"token":"first","TOKEN":"second"})", "second", ""},
      {"later string replaces null", 200, R"({"token":null,"token":"tok-1"})", "tok-1", ""},
      {"nested member ignored", 200, R"({"data":{"token":"tok-1"}})", "", empty},
      {"similar names ignored", 200, R"({"tokens":"a","token_":"b","toke":"c"})", "", empty},

      {"empty string", 200, R"({"token":""})", "", empty},
      {"null member", 200, R"({"token":null})", "", empty},
      {"no member", 200, R"({"access_token":"tok-1"})", "", empty},
      {"empty object", 200, "{}", "", empty},
      {"JSON null body", 200, "null", "", empty},
      {"later null wins over a string", 200, R"({"token":"tok-1","token":null})", "", empty},
      {"later empty string wins", 200, R"({"token":"tok-1","Token":""})", "", empty},

      {"empty body", 200, "", "",
       parse + "parse error at line 1, column 1: syntax error while parsing value - unexpected "
               "end of input; expected '[', '{', or a literal"},
      {"HTML page", 200, "<html><body>Login</body></html>", "",
       parse + "parse error at line 1, column 1: syntax error while parsing value - invalid "
               "literal"},
      {"text after the value, token not echoed", 200, R"({"token":"tok-1"} extra)", "",
       parse + "parse error at line 1, column 19: syntax error while parsing value - invalid "
               "literal; expected end of input"},
      {"second value", 200, R"({"token":"tok-1"}{})", "",
       parse + "parse error at line 1, column 18: syntax error while parsing value - unexpected "
               "'{'; expected end of input"},
      {"cut off", 200, R"({"token":"tok-)", "",
       parse + "parse error at line 1, column 15: syntax error while parsing value - invalid "
               "string: missing closing quote"},
      {"syntax error outranks a type error", 200, R"([1,2)", "",
       parse + "parse error at line 1, column 5: syntax error while parsing array - unexpected "
               "end of input; expected ']'"},
      {"array", 200, R"([{"token":"tok-1"}])", "",
       parse + "cannot decode a JSON array as the token response object"},
      {"string", 200, R"("tok-1")", "",
       parse + "cannot decode a JSON string as the token response object"},
      {"number", 200, "42", "", parse + "cannot decode a JSON number as the token response object"},
      {"boolean", 200, "true", "", parse + "cannot decode a JSON boolean as the token response object"},
      {"number as the token", 200, R"({"token":12345})", "",
       parse + "the token member is a JSON number, not a string"},
      {"boolean as the token", 200, R"({"token":false})", "",
       parse + "the token member is a JSON boolean, not a string"},
      {"object as the token", 200, R"({"token":{"value":"tok-1"}})", "",
       parse + "the token member is a JSON object, not a string"},
      {"array as the token", 200, R"({"Token":["tok-1"]})", "",
       parse + "the token member is a JSON array, not a string"},
      {"a wrong type fails even when a string follows", 200, R"({"token":1,"token":"tok-1"})", "",
       parse + "the token member is a JSON number, not a string"},

      {"201 with a token body", 201, R"({"token":"tok-1"})", "",
       R"(token exchange returned 201: {"token":"tok-1"})"},
      {"401 with its body unchanged", 401, "{\"error\": \"invalid client\"}\n", "",
       "token exchange returned 401: {\"error\": \"invalid client\"}\n"},
      {"204 with no body", 204, "", "", "token exchange returned 204: "},
      {"500 HTML", 500, "<h1>oops</h1>", "", "token exchange returned 500: <h1>oops</h1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto token = DecodeTokenResponse(c.status, c.body);
    if (c.error.empty()) {
      // Asserted, not just expected, because the next line reads the value, which is there only on
      // success.
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(*token, c.token);
    } else {
      // The streamed text is evaluated only when the assertion fails, and a token is then present
      // to print.
      ASSERT_FALSE(token) << "token: " << *token;
      EXPECT_EQ(token.error().message(), c.error);
    }
  }
}

// The outer message adds the "failed to parse token response: " prefix, while the cause keeps the
// decoder's own text without it. The null check has to come first, as the cause is dereferenced
// after it.
TEST(TokenResponseTest, ParseErrorKeepsTheDecoderErrorAsItsCause) {
  auto token = DecodeTokenResponse(200, "[]");
  ASSERT_FALSE(token);
  ASSERT_NE(token.error().cause(), nullptr);
  EXPECT_EQ(token.error().cause()->message(), "cannot decode a JSON array as the token response object");
}

TEST(TokenResponseTest, ArbitraryBytesAndDeepNestingAreErrorsNotCrashes) {
  // A parser that calls itself for each level could run out of stack on 100000 open brackets; the
  // call has to return an error instead.
  std::string deep(100000, '[');
  EXPECT_FALSE(DecodeTokenResponse(200, deep));
  std::string deep_object;
  // Here every level is the value of a token member, so the depth also passes through the handling
  // of that member, not only through arrays.
  for (int i = 0; i < 50000; ++i) deep_object += R"({"token":)";
  EXPECT_FALSE(DecodeTokenResponse(200, deep_object));
  // The byte FF inside the string makes the body invalid UTF-8, which has to fail and not yield a
  // token with that byte in it.
  EXPECT_FALSE(DecodeTokenResponse(200, std::string("{\"token\":\"\xff\"}")));
  // The length is given because the literal holds a zero byte, at which the string would otherwise
  // end. All 15 bytes reach the decoder, and JSON does not allow an unescaped control character in
  // a string.
  EXPECT_FALSE(DecodeTokenResponse(200, std::string("{\"token\":\"a\0b\"}", 15)));
}

}  // namespace
}  // namespace talvorn::installer
