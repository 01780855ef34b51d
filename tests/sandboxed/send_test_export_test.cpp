// The test export for real: HTTPS to a local gateway whose authority the
// sandbox trusts, under test host names mapped to the loopback, and the one
// line the step prints for each way it can end.
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "internal/installer/config.h"
#include "internal/installer/systemd_installer.h"
#include "tests/servers/servers.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

using testing::CaptureStderr;
using testing::CaptureStdout;
using testing::servers::BackgroundServer;
using testing::servers::HeaderValues;
using testing::servers::ReadRecords;

using testing::kGatewayRecord;
constexpr const char* kRecord = kGatewayRecord;
const std::string kAccepted = "Gateway accepted a test export from this host\n";

class TestExportTest : public ::testing::Test, protected testing::GatewayFixture {
 protected:
  void SetUp() override { SetUpGateway(); }

  // What the step prints, with its standard error required to stay empty.
  static std::string SendTestExport(const std::string& gateway, const std::string& token) {
    Config config;
    config.Gateway = gateway;
    config.GatewayToken = token;
    auto installer = NewSystemdInstaller(config);
    std::string out;
    const std::string err =
        CaptureStderr([&] { out = CaptureStdout([&] { installer.sendTestExport(); }); });
    EXPECT_EQ(err, "");
    return out;
  }
};

// A gateway that requires a bearer token, as a standard OTLP/HTTP receiver
// does: the right token is accepted, a wrong one refused, and a missing one
// named as such. Each run sends exactly one empty JSON export, with the
// Authorization header only when there is a token.
TEST_F(TestExportTest, SendsOneEmptyExportWithTheTokenOnlyWhenThereIsOne) {
  const std::string token = "tok-R1ght-7Hq2";
  const std::string wrong = "tok-Wr0ng-5Lp9";
  StartGateway({"--require-auth", "--token", token});

  EXPECT_EQ(SendTestExport(Gateway(), token), kAccepted);
  EXPECT_EQ(SendTestExport(Gateway(), wrong), "Warning: Gateway refused this host's token (HTTP 401)\n");
  EXPECT_EQ(SendTestExport(Gateway(), ""),
            "Warning: Gateway requires a token and none was given (HTTP 401)\n");

  const auto records = ReadRecords(kRecord);
  ASSERT_EQ(records.size(), 3u);
  const std::vector<std::vector<std::string>> authorization = {
      {"Bearer " + token}, {"Bearer " + wrong}, {}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& request = records[i];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/v1/metrics");
    EXPECT_EQ(request["body"], "{}");
    EXPECT_EQ(request["body_length"], 2);
    std::vector<std::string> names;
    for (const auto& header : request["headers"]) names.push_back(header[0]);
    std::vector<std::string> expected_names = {"Host", "Accept", "Content-Type"};
    if (!authorization[i].empty()) expected_names.push_back("Authorization");
    expected_names.push_back("Content-Length");
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(HeaderValues(request, "Host"), std::vector<std::string>{Gateway()});
    EXPECT_EQ(HeaderValues(request, "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(HeaderValues(request, "Authorization"), authorization[i]);
  }
}

// The status alone decides the line; a redirect is an answer like any
// other and is not followed; an answer whose body breaks off still carries
// the gateway's verdict.
TEST_F(TestExportTest, EachStatusClassGivesItsOwnLine) {
  struct Case {
    const char* label;
    nlohmann::json response;
    std::string token;
    std::string out;
  };
  const std::string refused = "Warning: Gateway refused this host's token (HTTP ";
  const std::string required = "Warning: Gateway requires a token and none was given (HTTP ";
  const std::string answered = "Warning: Gateway answered a test export with HTTP ";
  const std::vector<Case> cases = {
      {"200", {{"status", 200}}, "tok", kAccepted},
      {"200 without a token", {{"status", 200}}, "", kAccepted},
      {"202", {{"status", 202}, {"body", "{\"partialSuccess\":{}}"}}, "tok", kAccepted},
      {"204", {{"status", 204}}, "", kAccepted},
      {"200 whose body breaks off",
       {{"status", 200}, {"body", "{"}, {"content_length", 100}},
       "tok",
       kAccepted},
      {"401 with a token", {{"status", 401}}, "tok", refused + "401)\n"},
      {"403 with a token", {{"status", 403}}, "tok", refused + "403)\n"},
      {"401 without a token", {{"status", 401}}, "", required + "401)\n"},
      {"403 without a token", {{"status", 403}}, "", required + "403)\n"},
      {"400", {{"status", 400}, {"body", "bad request"}}, "tok", answered + "400\n"},
      {"404", {{"status", 404}}, "", answered + "404\n"},
      {"405", {{"status", 405}}, "tok", answered + "405\n"},
      {"500", {{"status", 500}, {"body", "internal error"}}, "tok", answered + "500\n"},
      {"503 without a token", {{"status", 503}}, "", answered + "503\n"},
      // Back to the same gateway: a request that followed the redirect
      // would show up in the record.
      {"301",
       {{"status", 301}, {"headers", {{"Location", "/v1/redirected"}}}},
       "tok",
       answered + "301\n"},
      {"307", {{"status", 307}, {"headers", {{"Location", "/v1/redirected"}}}}, "", answered + "307\n"},
  };
  nlohmann::json script = nlohmann::json::array();
  for (const auto& c : cases) script.push_back(c.response);
  StartScriptedGateway(script);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SendTestExport(Gateway(), c.token), c.out);
  }
  const auto records = ReadRecords(kRecord);
  ASSERT_EQ(records.size(), cases.size());
  for (const auto& request : records) EXPECT_EQ(request["path"], "/v1/metrics");
}

// No answer: the reason comes after the warning's words, and the whole
// exchange, a server that never answers included, ends within 5 seconds.
TEST_F(TestExportTest, NoAnswerNamesTheReason) {
  auto untrusted = testing::servers::MakeCertificates("/tmp/untrusted-pki", {"untrusted.test"});
  auto other_name = testing::servers::MakeCertificates("/tmp/pki", {"other.test"}, "other");
  BackgroundServer untrusted_server(
      "gateway_server.py", {"--cert", untrusted.cert, "--key", untrusted.key, "--port", "0"}, "/tmp");
  BackgroundServer misnamed_server(
      "gateway_server.py", {"--cert", other_name.cert, "--key", other_name.key, "--port", "0"}, "/tmp");
  StartScriptedGateway(nlohmann::json::array({{{"status", 200}, {"delay", 600}}}));

  struct Case {
    const char* label;
    std::string gateway;
    std::string pattern;  // the reason, as a regular expression
  };
  const std::vector<Case> cases = {
      {"untrusted certificate", "untrusted.test:" + std::to_string(untrusted_server.port()),
       R"(SSL certificate problem: unable to get local issuer certificate)"},
      {"certificate for another name", "gateway.test:" + std::to_string(misnamed_server.port()),
       R"(SSL: no alternative certificate subject name matches target host name 'gateway\.test')"},
      {"closed port", "gateway.test:1",
       R"(Failed to connect to gateway\.test port 1 after \d+ ms: Couldn't connect to server)"},
      {"unknown host", "nowhere.invalid", R"(Could not resolve host: nowhere\.invalid)"},
      {"server that never answers", Gateway(),
       R"(time limit of 5s reached: Operation timed out after 5\d\d\d milliseconds with 0 bytes received)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = SendTestExport(c.gateway, "tok-secret-Zq8");
    EXPECT_TRUE(std::regex_match(
        out, std::regex("Warning: Gateway did not answer a test export: " + c.pattern + "\n")))
        << out;
  }
  EXPECT_EQ(ReadRecords(kRecord).size(), 1u);
}

}  // namespace
}  // namespace talvorn::installer
