/*
 * Checks how a comma-separated list of words is parsed and how the same kind of list is taken from
 * the environment. Two tables drive the parser: one pairs accepted values with the words expected,
 * in order, the other pairs refused values with the whole error message. The environment test then
 * sets TALVORN_SECRET_WORDS for the process and expects the same rules to hold there.
 */
#include "internal/installer/secret_words.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace talvorn::installer {
namespace {

using Words = std::vector<std::string>;

// The tail of the refusal messages below, leading space included. Messages are compared whole, so
// a change of wording in the parser has to be made here too.
constexpr const char* kExpected =
    R"( (expected words of letters, digits, "_", "-" and ".", separated by commas))";

TEST(ParseSecretWordsTest, TakesWordsSeparatedByCommas) {
  struct Case {
    const char* value;
    Words words;
  };
  // Spaces and tabs around a word are dropped; letter case, order and repeats are kept, so "a,b,a"
  // yields three words.
  const Case cases[] = {
      {"", {}},
      {"pin", {"pin"}},
      {"vault-pass, otp, signing.key", {"vault-pass", "otp", "signing.key"}},
      {" \tpin\t ,  DB_Pass  ", {"pin", "DB_Pass"}},
      {"a,b,a", {"a", "b", "a"}},
      {"x9,7up,a_b-c.d", {"x9", "7up", "a_b-c.d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ParseSecretWords(c.value);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.words);
  }
}

TEST(ParseSecretWordsTest, RefusesEveryOtherFormNamingTheWord) {
  struct Case {
    const char* value;
    std::string message;
  };
  const std::string start = "Invalid TALVORN_SECRET_WORDS ";
  // The characters are judged before the ends: "-pin" holds allowed characters only and so gets
  // the second message. A blank value is refused although "" is accepted. The message quotes the
  // whole value, then the trimmed word, and shows a line feed as a backslash and an n.
  const Case cases[] = {
      {",", start + R"(",": an empty word)" + kExpected},
      {"pin,", start + R"("pin,": an empty word)" + kExpected},
      {"pin,,otp", start + R"("pin,,otp": an empty word)" + kExpected},
      {"   ", start + R"("   ": an empty word)" + kExpected},
      {"vault pass", start + R"("vault pass": "vault pass" is not a word)" + kExpected},
      {"pin;otp", start + R"("pin;otp": "pin;otp" is not a word)" + kExpected},
      {"pin, p*n", start + R"("pin, p*n": "p*n" is not a word)" + kExpected},
      {"pin\n", start + R"("pin\n": "pin\n" is not a word)" + kExpected},
      {"pässword", start + R"("pässword": "pässword" is not a word)" + kExpected},
      {"-pin", start + R"("-pin": "-pin" must start and end with a letter or a digit)" + kExpected},
      {"pin_", start + R"("pin_": "pin_" must start and end with a letter or a digit)" + kExpected},
      {"otp, .", start + R"("otp, .": "." must start and end with a letter or a digit)" + kExpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ParseSecretWords(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SecretWordsFromEnvironmentTest, UnsetAndEmptyMeanNoneAndSetMeansChecked) {
  ::unsetenv("TALVORN_SECRET_WORDS");
  auto unset = SecretWordsFromEnvironment();
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, Words());

  ::setenv("TALVORN_SECRET_WORDS", "", 1);
  auto empty = SecretWordsFromEnvironment();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Words());

  ::setenv("TALVORN_SECRET_WORDS", "pin, otp", 1);
  auto set = SecretWordsFromEnvironment();
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (Words{"pin", "otp"}));

  ::setenv("TALVORN_SECRET_WORDS", "pin otp", 1);
  // A space does not separate words, so the value is one bad word and the call fails.
  EXPECT_FALSE(SecretWordsFromEnvironment());
  ::unsetenv("TALVORN_SECRET_WORDS");
}

}  // namespace
}  // namespace talvorn::installer
