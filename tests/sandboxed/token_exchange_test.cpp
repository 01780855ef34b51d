// The sandboxed half of token.cpp's tests (unit/token_test.cpp is the
// other), with resolve_gateway_token.cpp, named after the exchange they run.
// The token exchange for real: HTTPS to a local gateway whose authority the
// sandbox trusts, under a test host name mapped to the loopback.
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "internal/installer/config.h"
#include "internal/installer/token.h"
#include "tests/servers/servers.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

using testing::CaptureStdout;
using testing::servers::BackgroundServer;
using testing::servers::HeaderValues;
using testing::servers::ReadRecords;

using testing::kGatewayRecord;
// Tests compare exact record counts against this file, so each one relies on finding no requests
// left over from an earlier test.
constexpr const char* kRecord = kGatewayRecord;

// GoogleTest derives a class from this fixture for each TEST_F, so protected inheritance is enough
// for the test bodies to call Gateway() and the Start functions.
class TokenExchangeTest : public ::testing::Test, protected testing::GatewayFixture {
 protected:
  void SetUp() override { SetUpGateway(); }

  // Leaves GatewayToken unset, so ResolveGatewayToken has to look at the key pair unless the test
  // fills the token in afterwards. Gateway() is read during the call, and the tests here start
  // their gateway first.
  Config KeyConfig(const std::string& id, const std::string& secret) const {
    Config config;
    config.Gateway = Gateway();
    config.APIKeyID = id;
    config.APIKeySecret = secret;
    return config;
  }
};

TEST_F(TokenExchangeTest, SendsExactlyTheJsonPostAndStoresTheTokenWithoutPrintingIt) {
  const std::string id = "key \"1\"";
  const std::string secret = "s\xc3\xa9\\cr/et\n";
  StartGateway({"--client-id", id, "--client-secret", secret, "--token", "tok-7Hq2"});

  Config config = KeyConfig(id, secret);
  Result<> result;
  const std::string out = CaptureStdout([&] { result = config.ResolveGatewayToken(); });

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(config.GatewayToken, "tok-7Hq2");
  EXPECT_EQ(out, "Exchanging API key for gateway token...\nGateway token obtained successfully\n");

  const auto records = ReadRecords(kRecord);
  ASSERT_EQ(records.size(), 1u);
  const auto& request = records[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/api/corvane/v1/api-keys/token");
  EXPECT_EQ(request["body"],
            "{\"client_id\":\"key \\\"1\\\"\",\"client_secret\":\"s\xc3\xa9\\\\cr/et\\n\"}");
  EXPECT_EQ(request["body_length"], 56);
  std::vector<std::string> names;
  for (const auto& header : request["headers"]) names.push_back(header[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(HeaderValues(request, "Host"), std::vector<std::string>{Gateway()});
  EXPECT_EQ(HeaderValues(request, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(HeaderValues(request, "Accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(HeaderValues(request, "Content-Length"), std::vector<std::string>{"56"});
}

TEST_F(TokenExchangeTest, TheWholeAnswerIsReadAndDecodedWhateverItsStatus) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::string token;  // empty: `error` is expected
    std::string error;
  };
  const std::string empty = "token exchange returned empty token";
  const std::string parse = "failed to parse token response: ";
  const std::string big(300000, 'x');
  const std::vector<Case> cases = {
      {"token", 200, R"({"token":"tok-1","expires_in":3600})", "tok-1", ""},
      {"member named Token", 200, R"({"Token":"tok-2"})", "tok-2", ""},
      {"last occurrence wins", 200, R"({"token":"old","token":"tok-3"})", "tok-3", ""},
      {"a long token, read whole", 200, "{\"token\":\"" + big + "\"}", big, ""},
      {"empty string", 200, R"({"token":""})", "", empty},
      {"null", 200, R"({"token":null})", "", empty},
      {"no token member", 200, R"({"access_token":"tok-4"})", "", empty},
      {"JSON null", 200, "null", "", empty},
      {"HTML page", 200, "<!DOCTYPE html><html><body>Sign in</body></html>", "",
       parse + "parse error at line 1, column 1: syntax error while parsing value - invalid "
               "literal"},
      {"text after the value", 200, R"({"token":"tok-5"}x)", "",
       parse + "parse error at line 1, column 18: syntax error while parsing value - invalid "
               "literal; expected end of input"},
      {"array", 200, R"(["tok-6"])", "",
       parse + "cannot decode a JSON array as the token response object"},
      {"number as the token", 200, R"({"token":42})", "",
       parse + "the token member is a JSON number, not a string"},
      {"201 with a token", 201, R"({"token":"tok-7"})", "",
       R"(token exchange returned 201: {"token":"tok-7"})"},
      {"401 with its body", 401, "{\"error\":\"invalid API key\"}\r\n", "",
       "token exchange returned 401: {\"error\":\"invalid API key\"}\r\n"},
      {"403 with a long body", 403, big, "", "token exchange returned 403: " + big},
      {"302 is not followed", 302, "moved", "", "token exchange returned 302: moved"},
  };
  nlohmann::json script = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json step = {{"status", c.status}, {"body", c.body}};
    if (c.status == 302) step["headers"] = {{"Location", "https://gateway.test:1/elsewhere"}};
    script.push_back(step);
  }
  StartScriptedGateway(script);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto token = FetchGatewayToken(Gateway(), "id", "secret");
    if (c.error.empty()) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(*token, c.token);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().message(), c.error);
    }
  }
  EXPECT_EQ(ReadRecords(kRecord).size(), cases.size());
}

TEST_F(TokenExchangeTest, NoCompleteAnswerIsARequestOrReadFailure) {
  // A second authority that the sandbox does not trust, and a certificate
  // for another name from the trusted one.
  auto untrusted = testing::servers::MakeCertificates("/tmp/untrusted-pki", {"untrusted.test"});
  // Each certificate has a single defect. The one above matches the host name used for it but has
  // an unknown issuer; this one has the trusted issuer but is presented for gateway.test.
  auto other_name = testing::servers::MakeCertificates("/tmp/pki", {"other.test"}, "other");
  // Port 0 lets the system choose a free port, which the case table then reads through port().
  BackgroundServer untrusted_server(
      "gateway_server.py", {"--cert", untrusted.cert, "--key", untrusted.key, "--port", "0"}, "/tmp");
  BackgroundServer misnamed_server(
      "gateway_server.py", {"--cert", other_name.cert, "--key", other_name.key, "--port", "0"}, "/tmp");
  // The steps follow the order of the two cases with an empty gateway, the only ones that reach
  // this server. The first is delayed past the client's limit; the second announces 100 bytes but
  // sends the 9 of {"token":, hence the 91 missing bytes in the expected message.
  StartScriptedGateway(nlohmann::json::array({
      {{"status", 200}, {"body", R"({"token":"late"})"}, {"delay", 600}},
      {{"status", 200}, {"body", R"({"token":)"}, {"content_length", 100}},
  }));

  struct Case {
    const char* label;
    // Empty stands for the scripted gateway.
    std::string gateway;
    std::string pattern;  // the whole error message, as a regular expression
  };
  // The prefix tells how far the exchange got: "request failed" when no answer began, "failed to
  // read" once one had started and broke off. The \d+ parts cover elapsed times, which vary
  // between runs.
  const std::vector<Case> cases = {
      {"untrusted certificate", "untrusted.test:" + std::to_string(untrusted_server.port()),
       R"(token exchange request failed: SSL certificate problem: unable to get local issuer certificate)"},
      {"certificate for another name", "gateway.test:" + std::to_string(misnamed_server.port()),
       R"(token exchange request failed: SSL: no alternative certificate subject name matches target host name 'gateway\.test')"},
      {"closed port", "gateway.test:1",
       R"(token exchange request failed: Failed to connect to gateway\.test port 1 after \d+ ms: Couldn't connect to server)"},
      {"unknown host", "nowhere.invalid",
       R"(token exchange request failed: Could not resolve host: nowhere\.invalid)"},
      {"not a URL", "bad host:443",
       R"(token exchange request failed: URL using bad/illegal format or missing URL)"},
      {"server that never answers", "",
       R"(token exchange request failed: time limit of 1s reached: Operation timed out after \d+ milliseconds with 0 bytes received)"},
      {"answer that breaks off", "",
       R"(failed to read token response: transfer closed with 91 bytes remaining to read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The short limit keeps the silent server from stalling the test and appears in its message as
    // "1s".
    auto token = FetchGatewayToken(c.gateway.empty() ? Gateway() : c.gateway, "id", "secret",
                                   std::chrono::seconds(1));
    ASSERT_FALSE(token);
    // regex_match must cover the whole message, so extra text before or after the pattern fails.
    EXPECT_TRUE(std::regex_match(token.error().message(), std::regex(c.pattern)))
        << token.error().message();
  }
}

TEST_F(TokenExchangeTest, ResolveExchangesOnlyForAnIdentifierWithoutAReadyToken) {
  StartGateway({"--client-id", "abc", "--client-secret", "", "--token", "tok-from-key"});

  {
    SCOPED_TRACE("a ready token wins over a key pair");
    Config config = KeyConfig("abc", "s");
    config.GatewayToken = "ready";
    Result<> result;
    EXPECT_EQ(CaptureStdout([&] { result = config.ResolveGatewayToken(); }), "");
    EXPECT_TRUE(result);
    EXPECT_EQ(config.GatewayToken, "ready");
  }
  {
    SCOPED_TRACE("a secret without an identifier does nothing");
    Config config = KeyConfig("", "s");
    Result<> result;
    EXPECT_EQ(CaptureStdout([&] { result = config.ResolveGatewayToken(); }), "");
    EXPECT_TRUE(result);
    EXPECT_EQ(config.GatewayToken, "");
  }
  EXPECT_TRUE(ReadRecords(kRecord).empty());
  {
    SCOPED_TRACE("an identifier without a secret sends an empty secret");
    Config config = KeyConfig("abc", "");
    Result<> result;
    CaptureStdout([&] { result = config.ResolveGatewayToken(); });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(config.GatewayToken, "tok-from-key");
    const auto records = ReadRecords(kRecord);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["body"], R"({"client_id":"abc","client_secret":""})");
  }
  {
    SCOPED_TRACE("a refused key pair");
    Config config = KeyConfig("abc", "wrong");
    Result<> result;
    const std::string out = CaptureStdout([&] { result = config.ResolveGatewayToken(); });
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().message(),
        R"(failed to exchange API key for token: token exchange returned 401: {"error":"invalid API key"})");
    EXPECT_EQ(config.GatewayToken, "");
    EXPECT_EQ(out, "Exchanging API key for gateway token...\n");
  }
}

}  // namespace
}  // namespace talvorn::installer
