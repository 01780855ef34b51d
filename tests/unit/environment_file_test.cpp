#include "internal/installer/environment_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace talvorn::installer {

using net::ProxySettings;

namespace {

constexpr const char* kEntity = "123e4567-e89b-42d3-a456-426614174000";

Config BaseConfig() { return testing::TestConfig("gw.example.com:4318", "payments"); }

TEST(BuildEnvironmentFileTest, FiveLinesWithoutTokenSixWithIt) {
  Config config = BaseConfig();
  auto plain = BuildEnvironmentFile(config, "web-01", "prod", kEntity);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain,
            "GATEWAY_OTLP_ENDPOINT=https://gw.example.com:4318\n"
            "HOSTNAME=web-01\n"
            "K8S_CLUSTER_NAME=prod\n"
            "OU=payments\n"
            "ENTITY_ID=123e4567-e89b-42d3-a456-426614174000\n");

  config.GatewayToken = "eyJ0eXAi.payload=/+sig";
  auto with_token = BuildEnvironmentFile(config, "web-01", "prod", kEntity);
  ASSERT_TRUE(with_token.has_value()) << with_token.error().message();
  EXPECT_EQ(*with_token, *plain + "GATEWAY_TOKEN=eyJ0eXAi.payload=/+sig\n");
}

// The proxy lines come after every other key, NO_PROXY only beside a proxy,
// each value under the file's quoting rule.
TEST(BuildEnvironmentFileTest, ProxyLinesLastAndOnlyWithAProxy) {
  const std::string base =
      "GATEWAY_OTLP_ENDPOINT=https://gw.example.com:4318\n"
      "HOSTNAME=web-01\n"
      "K8S_CLUSTER_NAME=prod\n"
      "OU=payments\n"
      "ENTITY_ID=123e4567-e89b-42d3-a456-426614174000\n";
  struct Case {
    const char* label;
    std::string token;
    ProxySettings proxy;
    std::string tail;
  };
  const Case cases[] = {
      {"no proxy", "", {}, ""},
      {"no proxy, no_proxy ignored", "", {.url = "", .no_proxy = "a.example"}, ""},
      {"proxy alone",
       "",
       {.url = "http://proxy:3128", .no_proxy = ""},
       "HTTPS_PROXY=http://proxy:3128\n"},
      {"after the token",
       "tok",
       {.url = "http://ops:s3cret@proxy:3128", .no_proxy = ".corp,10.0.0.0/8"},
       "GATEWAY_TOKEN=tok\nHTTPS_PROXY=http://ops:s3cret@proxy:3128\nNO_PROXY=.corp,10.0.0.0/8\n"},
      {"quoted like any value",
       "",
       {.url = "http://ops:$x@proxy", .no_proxy = " .corp, a\\b "},
       "HTTPS_PROXY=http://ops:$x@proxy\nNO_PROXY=\" .corp, a\\\\b \"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config config = BaseConfig();
    config.GatewayToken = c.token;
    config.Proxy = c.proxy;
    auto text = BuildEnvironmentFile(config, "web-01", "prod", kEntity);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, base + c.tail);
  }
}

TEST(BuildEnvironmentFileTest, ValuesAreWrittenUnchanged) {
  Config config = BaseConfig();
  config.Gateway = "https://gw";  // the scheme is not looked for
  config.OU = "Team \"A\" #1 $HOME it's";
  auto text = BuildEnvironmentFile(config, "", "{braced}", "URN:UUID:" + std::string(kEntity));
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "GATEWAY_OTLP_ENDPOINT=https://https://gw\n"
            "HOSTNAME=\n"
            "K8S_CLUSTER_NAME={braced}\n"
            "OU=Team \"A\" #1 $HOME it's\n"
            "ENTITY_ID=URN:UUID:123e4567-e89b-42d3-a456-426614174000\n");
}

// systemd drops white space around an unquoted value, reads a backslash as
// an escape and a leading quote as quoting: such values, and only those,
// are written in double quotes, escaped so that systemd (and a shell) reads
// back exactly the given text.
TEST(BuildEnvironmentFileTest, QuotesExactlyTheValuesSystemdWouldReadOtherwise) {
  struct Case {
    const char* label;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "payments-eu", "payments-eu"},
      {"empty", "", ""},
      {"dollar, hash, quotes and blanks inside", "a $b #c \"d\" 'e'\tf=g", "a $b #c \"d\" 'e'\tf=g"},
      {"trailing double quote", "q\"", "q\""},
      {"backslash inside", "ou\\x", "\"ou\\\\x\""},
      {"backslash at the end", "ou\\", "\"ou\\\\\""},
      {"leading double quote", "\"q\" r", "\"\\\"q\\\" r\""},
      {"leading single quote", "'q' r", "\"'q' r\""},
      {"leading space", " ou", "\" ou\""},
      {"trailing tab", "ou\t", "\"ou\t\""},
      {"blank only", " ", "\" \""},
      {"dollar and backquote once quoted", " $HOME `id` ", "\" \\$HOME \\`id\\` \""},
      {"the measured case", "ou\\x \"q\" ", "\"ou\\\\x \\\"q\\\" \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NeedsQuoting(c.value), c.written != c.value);
    Config config = BaseConfig();
    config.OU = c.value;
    config.GatewayToken = c.value.empty() ? "" : "tok" + c.value;
    auto text = BuildEnvironmentFile(config, c.value, c.value, c.value);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    std::string expected =
        "GATEWAY_OTLP_ENDPOINT=https://gw.example.com:4318\n"
        "HOSTNAME=" +
        c.written +
        "\n"
        "K8S_CLUSTER_NAME=" +
        c.written +
        "\n"
        "OU=" +
        c.written +
        "\n"
        "ENTITY_ID=" +
        c.written + "\n";
    if (!c.value.empty()) expected += "GATEWAY_TOKEN=" + EnvironmentValue("tok" + c.value) + "\n";
    EXPECT_EQ(*text, expected);
    // Read back as systemd reads it (what the new collector's check gets),
    // each value is the one given.
    const std::vector<std::string> entries = EnvironmentEntries(*text);
    ASSERT_EQ(entries.size(), c.value.empty() ? 5u : 6u);
    EXPECT_EQ(entries[1], "HOSTNAME=" + c.value);
    EXPECT_EQ(entries[3], "OU=" + c.value);
    if (!c.value.empty()) {
      EXPECT_EQ(entries[5], "GATEWAY_TOKEN=tok" + c.value);
    }
  }
}

TEST(BuildEnvironmentFileTest, RefusesALineBreakOrNulInAnyValueNamingOnlyTheKey) {
  struct Case {
    const char* label;
    std::string gateway, host, cluster, ou, entity, token;
    const char* message;
  };
  const std::string secret = "s3cr3t-token";
  const Case cases[] = {
      {"gateway", "gw\nEVIL=1", "h", "c", "o", kEntity, "",
       "value of GATEWAY_OTLP_ENDPOINT holds a line break"},
      {"host name", "gw", "h\r", "c", "o", kEntity, "", "value of HOSTNAME holds a line break"},
      {"cluster name", "gw", "h", "prod\n", "o", kEntity, "",
       "value of K8S_CLUSTER_NAME holds a line break"},
      {"ou", "gw", "h", "c", "a\r\nOU=b", kEntity, "", "value of OU holds a line break"},
      {"entity", "gw", "h", "c", "o", std::string(kEntity) + "\n", "",
       "value of ENTITY_ID holds a line break"},
      {"token with line feed", "gw", "h", "c", "o", kEntity, secret + "\nX=1",
       "value of GATEWAY_TOKEN holds a line break"},
      {"token with carriage return", "gw", "h", "c", "o", kEntity, "\r" + secret,
       "value of GATEWAY_TOKEN holds a line break"},
      {"cluster name with a NUL byte", "gw", "h", std::string("prod\0X=1", 8), "o", kEntity, "",
       "value of K8S_CLUSTER_NAME holds a NUL byte"},
      {"token with a NUL byte", "gw", "h", "c", "o", kEntity, secret + std::string(1, '\0'),
       "value of GATEWAY_TOKEN holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config config;
    config.Gateway = c.gateway;
    config.OU = c.ou;
    config.GatewayToken = c.token;
    auto text = BuildEnvironmentFile(config, c.host, c.cluster, c.entity);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), c.message);
    EXPECT_EQ(text.error().message().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace talvorn::installer
