/*
 * Feeds argument lists to ParseOptions and compares the outcome, the message and the options,
 * which Render turns into one line of text so that a table row can state them. Further tests check
 * the other parts of the same result: the index where parsing stopped and the positions of secret
 * values. Those positions then go to HideSecrets, which overwrites the values in an argv built by
 * the test, so parsing has to come first. The last test pins the help listing word for word.
 */
#include "internal/cli/flags.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace talvorn::cli {
namespace {

using Outcome = ParseResult::Outcome;
using talvorn::testing::Describe;

// The options that differ from their defaults, as "name=value" words in
// declaration order ("version" for the switch on).
std::string Render(const Options& o) {
  std::string text;
  const auto add = [&text](const std::string& word) {
    if (!text.empty()) text += ' ';
    text += word;
  };
  // Holds pointers into o, which outlives the loop below. The order is fixed here, not by the
  // command line: "--cluster-name=a=b --ou =x" renders as "ou==x cluster-name=a=b".
  const std::pair<const char*, const std::string*> texts[] = {
      {"gateway", &o.gateway},           {"ou", &o.ou},
      {"cluster-name", &o.cluster_name}, {"token", &o.token},
      {"api-key-id", &o.api_key_id},     {"api-key-secret", &o.api_key_secret}};
  for (const auto& [name, value] : texts) {
    // An empty value leaves no word, so "--gateway=" and no gateway at all look the same in the
    // rendered text.
    if (!value->empty()) add(std::string(name) + "=" + *value);
  }
  if (o.version) add("version");
  return text;
}

// One row of the table. The options are compared for help and errors too, and then show what had
// been taken in before parsing stopped.
struct ParseCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;
  std::string options;  // as Render shows them
};

TEST(ParseOptionsTest, Table) {
  // An argument is split at its first "=", so "--cluster-name=a=b" has the value "a=b". Values
  // keep their spaces, and the last of several repeats wins. Messages about a known or unknown
  // option show its name with one dash however it was typed, while a syntax error quotes the
  // argument unchanged.
  const ParseCase cases[] = {
      // Values, dashes and repeats.
      {{}, Outcome::kOk, "", ""},
      {{"--gateway", "g", "--ou", "o"}, Outcome::kOk, "", "gateway=g ou=o"},
      {{"-gateway=g", "-ou=o"}, Outcome::kOk, "", "gateway=g ou=o"},
      {{"--gateway=g", "--ou=o", "--gateway=h"}, Outcome::kOk, "", "gateway=h ou=o"},
      {{"--gateway", "g", "-gateway", "h"}, Outcome::kOk, "", "gateway=h"},
      {{"--gateway=", "--ou=o"}, Outcome::kOk, "", "ou=o"},
      {{"--cluster-name=a=b", "--ou", "=x"}, Outcome::kOk, "", "ou==x cluster-name=a=b"},
      {{"--gateway", "", "--ou", " o "}, Outcome::kOk, "", "ou= o "},
      {{"--token", "-t", "--api-key-id", "--x", "--api-key-secret=s"},
       Outcome::kOk,
       "",
       "token=-t api-key-id=--x api-key-secret=s"},
      // The next argument is a value even when it looks like an option.
      {{"--gateway", "--ou", "o"}, Outcome::kOk, "", "gateway=--ou"},
      {{"--gateway", "--help"}, Outcome::kOk, "", "gateway=--help"},
      {{"--gateway", "--"}, Outcome::kOk, "", "gateway=--"},
      // Ends of options: nothing after them is parsed, errors included.
      {{"install", "--gateway", "g", "--ou", "o"}, Outcome::kOk, "", ""},
      {{"--gateway", "g", "-", "--ou", "o"}, Outcome::kOk, "", "gateway=g"},
      {{"--gateway", "g", "--", "--ou", "o"}, Outcome::kOk, "", "gateway=g"},
      {{"--gateway", "g", "", "--ou", "o"}, Outcome::kOk, "", "gateway=g"},
      {{"--ou", "o", "x", "--bogus", "---", "--help"}, Outcome::kOk, "", "ou=o"},
      // The switch.
      {{"--version"}, Outcome::kOk, "", "version"},
      {{"-version", "--version=false"}, Outcome::kOk, "", ""},
      {{"--version=0", "--version=T"}, Outcome::kOk, "", "version"},
      {{"--version=1"}, Outcome::kOk, "", "version"},
      {{"--version=t"}, Outcome::kOk, "", "version"},
      {{"--version=TRUE"}, Outcome::kOk, "", "version"},
      {{"--version=true"}, Outcome::kOk, "", "version"},
      {{"--version=True"}, Outcome::kOk, "", "version"},
      {{"--version", "--version=f"}, Outcome::kOk, "", ""},
      {{"--version", "--version=F"}, Outcome::kOk, "", ""},
      {{"--version", "--version=FALSE"}, Outcome::kOk, "", ""},
      {{"--version", "--version=False"}, Outcome::kOk, "", ""},
      // The switch never takes the next argument: "false" ends the options.
      {{"--version", "false", "--gateway", "g"}, Outcome::kOk, "", "version"},
      // Help, looked up before the value is looked at.
      {{"-h"}, Outcome::kHelp, "", ""},
      {{"--h"}, Outcome::kHelp, "", ""},
      {{"-help"}, Outcome::kHelp, "", ""},
      {{"--help"}, Outcome::kHelp, "", ""},
      {{"--help=x"}, Outcome::kHelp, "", ""},
      {{"--gateway", "g", "-h", "--bogus"}, Outcome::kHelp, "", "gateway=g"},
      // The four errors; the first problem wins.
      {{"--bogus"}, Outcome::kError, "flag provided but not defined: -bogus", ""},
      {{"-bogus=x", "--help"}, Outcome::kError, "flag provided but not defined: -bogus", ""},
      {{"--Gateway", "g"}, Outcome::kError, "flag provided but not defined: -Gateway", ""},
      {{"-hh"}, Outcome::kError, "flag provided but not defined: -hh", ""},
      {{"--a b"}, Outcome::kError, "flag provided but not defined: -a b", ""},
      {{"---gateway=g"}, Outcome::kError, "bad flag syntax: ---gateway=g", ""},
      {{"---"}, Outcome::kError, "bad flag syntax: ---", ""},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x", ""},
      {{"--="}, Outcome::kError, "bad flag syntax: --=", ""},
      {{"--gateway"}, Outcome::kError, "flag needs an argument: -gateway", ""},
      {{"--gateway", "g", "-ou"}, Outcome::kError, "flag needs an argument: -ou", "gateway=g"},
      {{"--version=maybe"},
       Outcome::kError,
       R"(invalid boolean value "maybe" for -version: parse error)",
       ""},
      {{"-version="}, Outcome::kError, R"(invalid boolean value "" for -version: parse error)", ""},
      {{"--version=yes\"\n"},
       Outcome::kError,
       R"(invalid boolean value "yes\"\n" for -version: parse error)",
       ""},
      // Malformed even though the switch is on: still an error.
      {{"--version", "--bogus"}, Outcome::kError, "flag provided but not defined: -bogus", "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    // For "--gateway g -ou" the outcome is an error, yet the options must still read "gateway=g".
    EXPECT_EQ(Render(r.options), c.options);
  }
}

// Where parsing stopped, so that the caller can refuse what is left over.
TEST(ParseOptionsTest, TellsWhereParsingStopped) {
  // rest is the index of the first argument that was not consumed. "--" is consumed, but "-", an
  // empty argument and a plain word are not: after "--gateway g", which takes indexes 0 and 1, a
  // "--" gives 3 and a "-" gives 2. When rest equals the number of arguments, nothing is left
  // over.
  const struct {
    std::vector<std::string> args;
    std::size_t rest;
  } cases[] = {
      {{}, 0},
      {{"--gateway", "g", "--ou", "o"}, 4},
      {{"install", "--gateway", "g"}, 0},
      {{"--gateway", "g", "extra", "--ou", "o"}, 2},
      {{"--gateway", "g", "-", "--ou", "o"}, 2},
      {{"--gateway", "g", "", "--ou", "o"}, 2},
      {{"--gateway", "g", "--", "--ou", "o"}, 3},
      {{"--gateway", "g", "--"}, 3},
      {{"--", "--"}, 1},
      {{"--"}, 1},
      // A value is never a place to stop, whatever it looks like.
      {{"--gateway", "--", "--ou", "-"}, 4},
      {{"--cluster-name", "prod", "eu", "--token", "T"}, 2},
      // The switch takes no next argument, so a word after it stops parsing.
      {{"--version", "false", "--gateway", "g"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, Outcome::kOk);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// Every value given to --token or --api-key-secret is reported, in either
// form, repeats included; no other value is.
TEST(ParseOptionsTest, ReportsWhereTheSecretsAre) {
  // The "--token" at index 7 is the value of --gateway, so it neither counts as an option nor
  // makes the next argument a secret. The "--ou" at index 9 is in turn the value of
  // --api-key-secret and has to be reported.
  const std::vector<std::string> args = {
      "--token",   "t1",      "--api-key-id",     "id",  "-api-key-secret=s1", "--token=t2",
      "--gateway", "--token", "--api-key-secret", "--ou"};
  const ParseResult r = ParseOptions(args);
  ASSERT_EQ(r.outcome, Outcome::kOk);
  // Has to be an assertion that ends the test, because the lines below index into the list.
  ASSERT_EQ(r.secrets.size(), 4u);
  // index is the position in args and offset the place in that argument where the value begins. A
  // value in an argument of its own starts at 0.
  EXPECT_EQ(r.secrets[0].index, 1u);
  EXPECT_EQ(r.secrets[0].offset, 0u);
  EXPECT_EQ(r.secrets[1].index, 4u);
  // "-api-key-secret=" is 16 characters long, so the value "s1" begins at offset 16. With two
  // dashes it would be 17.
  EXPECT_EQ(r.secrets[1].offset, 16u);
  EXPECT_EQ(r.secrets[2].index, 5u);
  EXPECT_EQ(r.secrets[2].offset, 8u);
  EXPECT_EQ(r.secrets[3].index, 9u);
  EXPECT_EQ(r.secrets[3].offset, 0u);
  // The last value wins, but "t1" was reported above all the same, since it is still readable on
  // the command line.
  EXPECT_EQ(r.options.token, "t2");
  EXPECT_EQ(r.options.gateway, "--token");
  EXPECT_EQ(r.options.api_key_secret, "--ou");
}

TEST(HideSecretsTest, OverwritesOnlyTheValues) {
  // Laid out like the arguments of main, with the program name first. The last entry is an option
  // with an empty value, where there is nothing to overwrite.
  std::vector<std::string> storage = {"prog",      "--token", "s3cr3t",  "--api-key-secret=abc",
                                      "--gateway", "g",       "--token="};
  std::vector<char*> argv;
  // The pointers lead into the strings of storage, so storage must not grow or change its strings'
  // length from here on.
  for (auto& s : storage) argv.push_back(s.data());
  // As in main, a null pointer ends argv and is not part of the count passed to HideSecrets.
  argv.push_back(nullptr);
  // Copies without the program name. The positions found in args are therefore one lower than in
  // argv: "s3cr3t" has index 1 here and is argv[2].
  const std::vector<std::string> args(storage.begin() + 1, storage.end());
  const ParseResult r = ParseOptions(args);
  ASSERT_EQ(r.outcome, Outcome::kOk);

  HideSecrets(static_cast<int>(storage.size()), argv.data(), r.secrets);

  EXPECT_EQ(std::string(argv[0]), "prog");
  EXPECT_EQ(std::string(argv[1]), "--token");
  // One "x" for each character: the value is overwritten in place and keeps its length, six here
  // and three for "abc" below.
  EXPECT_EQ(std::string(argv[2]), "xxxxxx");
  EXPECT_EQ(std::string(argv[3]), "--api-key-secret=xxx");
  EXPECT_EQ(std::string(argv[4]), "--gateway");
  EXPECT_EQ(std::string(argv[5]), "g");
  EXPECT_EQ(std::string(argv[6]), "--token=");
  // The parsed options hold their own text, so the run can still use the secret after it is gone
  // from argv.
  EXPECT_EQ(r.options.api_key_secret, "abc");
  EXPECT_EQ(r.options.token, "");
}

// The listing is sorted by name, unlike the order Render uses. Options that take a value are
// followed by the word "string"; the switch has none. The program name appears just as it was
// passed in, path included.
TEST(OptionListingTest, AlphabeticalWithHelpTexts) {
  EXPECT_EQ(OptionListing("./bin/agent"),
            "Usage of ./bin/agent:\n"
            "  -api-key-id string\n"
            "    \tAPI key client ID (exchanges for gateway token automatically)\n"
            "  -api-key-secret string\n"
            "    \tAPI key client secret\n"
            "  -cluster-name string\n"
            "    \tCluster name (optional)\n"
            "  -gateway string\n"
            "    \tGateway IP address\n"
            "  -ou string\n"
            "    \tOrganizational Unit (UUID)\n"
            "  -token string\n"
            "    \tGateway JWT token for OIDC authentication (from Keycloak)\n"
            "  -version\n"
            "    \tShow version\n");
}

}  // namespace
}  // namespace talvorn::cli
