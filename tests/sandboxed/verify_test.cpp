// Named after the closing steps it covers together: verify_installation.cpp,
// check_connectivity.cpp and show_status.cpp.
// Verification, the gateway probe and the status block, with a systemctl
// stand-in, a plain HTTP health endpoint and the HTTPS test gateway.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/installer/config.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/verify_installation.h"
#include "internal/system/files.h"
#include "tests/servers/servers.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

namespace fs = std::filesystem;
using testing::CaptureStderr;
using testing::CaptureStdout;
using testing::servers::BackgroundServer;
using testing::servers::ReadRecords;

constexpr const char* kStatusOutput = "* otel-collector.service - stand-in status\n";

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RequireLightSandbox();
    // The stand-in answers is-active with /tmp/is-active.text and exit status
    // /tmp/is-active.status, and logs every call.
    testing::InstallStandIn(
        "systemctl",
        "echo \"$*\" >> /tmp/systemctl.calls\n"
        "case \"$1\" in\n"
        "  is-active) cat /tmp/is-active.text; exit \"$(cat /tmp/is-active.status)\" ;;\n"
        "  status) printf '" +
            std::string("* otel-collector.service - stand-in status\\n") +
            "'; exit 3 ;;\n"
            "esac\nexit 1");
    // Pauses show up in the output, in order, instead of taking time.
    previous_pause_ = SetVerificationPause(
        [](std::chrono::seconds s) { std::printf("<pause %lld>\n", static_cast<long long>(s.count())); });
    config_.Gateway = "gateway.test";
  }
  void TearDown() override { SetVerificationPause(previous_pause_); }

  void SystemdSays(const std::string& text, int status) {
    testing::WriteFileOrDie("/tmp/is-active.text", text);
    testing::WriteFileOrDie("/tmp/is-active.status", std::to_string(status) + "\n");
    ::unlink("/tmp/systemctl.calls");
  }
  // No log means no call since the last SystemdSays; that gives an empty string, where
  // ReadFileOrDie would throw.
  std::string SystemctlCalls() {
    return fs::exists("/tmp/systemctl.calls") ? testing::ReadFileOrDie("/tmp/systemctl.calls") : "";
  }

  // A health endpoint on port 13133 answering GET / with "healthy\n".
  std::unique_ptr<BackgroundServer> StartHealthEndpoint() {
    // Python's http.server answers a request for a directory with its index.html, which is how GET
    // / gets this text.
    fs::create_directories("/tmp/health");
    testing::WriteFileOrDie("/tmp/health/index.html", "healthy\n");
    // The constructor returns once the port accepts connections, so a probe can follow at once.
    // The server is killed when the pointer goes away, so the caller has to keep it during the
    // run.
    return std::make_unique<BackgroundServer>(
        std::vector<std::string>{"python3", "-m", "http.server", "13133", "--bind", "127.0.0.1",
                                 "--directory", "/tmp/health"},
        13133);
  }

  // Builds a new installer from the present config_. The result is carried out of the lambda by
  // reference, since CaptureStdout takes a function without a return value.
  Result<> Verify(std::string* out) {
    auto installer = NewSystemdInstaller(config_);
    Result<> result;
    *out = CaptureStdout([&] { result = installer.verifyInstallation(); });
    return result;
  }

  // Leaves config_.Gateway changed for later calls in the same test. The printed text is the only
  // outcome a caller gets to compare.
  std::string Probe(const std::string& gateway) {
    config_.Gateway = gateway;
    auto installer = NewSystemdInstaller(config_);
    return CaptureStdout([&] { installer.checkConnectivity(); });
  }

  Config config_;
  VerificationPause previous_pause_;
};

// Fixes the order of the steps as well as the text: 3 seconds before the state query, 5 before the
// health probe. The "healthy" line is the endpoint's own body, passed through to the output.
TEST_F(VerifyTest, ActiveServiceWithAHealthyEndpoint) {
  SystemdSays("active\n", 0);
  auto health = StartHealthEndpoint();
  std::string out;
  auto result = Verify(&out);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out,
            "Verifying systemd installation...\n<pause 3>\nService is running\n<pause 5>\n"
            "healthy\nHealth check endpoint is responding\n");
  // A successful run asks for the state once and never for the status.
  EXPECT_EQ(SystemctlCalls(), "is-active otel-collector\n");
}

TEST_F(VerifyTest, HealthEndpointNotAnsweringIsOnlyAWarning) {
  // No server is started on port 13133 here, so the probe fails while the verification as a whole
  // still succeeds.
  SystemdSays("active\n", 0);
  std::string out;
  auto result = Verify(&out);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out,
            "Verifying systemd installation...\n<pause 3>\nService is running\n<pause 5>\n"
            "Warning: Health check endpoint not responding yet (may need more time)\n");
}

// A collector that takes the connection and never answers: the probe gives
// up once the stall bound has passed (shortened here through the test-only
// setting), and it is only the usual warning.
TEST_F(VerifyTest, HealthEndpointThatNeverAnswersDoesNotHoldTheRun) {
  SystemdSays("active\n", 0);
  testing::InstallStandIn("curl", "printf '%s\\n' \"$@\" > /tmp/curl.args\nexec /usr/bin/curl \"$@\"");
  BackgroundServer silent(
      std::vector<std::string>{"python3", "-c",
                               "import socket, time\n"
                               "s = socket.socket()\n"
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind(('127.0.0.1', 13133))\n"
                               "s.listen(8)\n"
                               "held = []\n"
                               "while True:\n"
                               "    held.append(s.accept())\n"},
      13133);
  ::setenv("TALVORN_TEST_STALL_SECONDS", "2", 1);
  std::string out;
  auto result = Verify(&out);
  ::unsetenv("TALVORN_TEST_STALL_SECONDS");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out,
            "Verifying systemd installation...\n<pause 3>\nService is running\n<pause 5>\n"
            "Warning: Health check endpoint not responding yet (may need more time)\n");
  EXPECT_EQ(testing::ReadFileOrDie("/tmp/curl.args"),
            "-q\n-sf\n--connect-timeout\n2\n--speed-limit\n1\n--speed-time\n2\n--proxy\n\nhttp://"
            "localhost:13133/\n");
}

// The service counts as running only when the text is exactly "active" plus a line feed and the
// exit status is 0. The cases break one of these conditions or both: "active" with 0 fails on the
// text, "active\n" with 1 on the status.
TEST_F(VerifyTest, AnythingButActiveAndALineFeedIsNotRunning) {
  struct Case {
    const char* label;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {"inactive", "inactive\n", 3},
      {"failed", "failed\n", 3},
      {"activating", "activating\n", 3},
      {"active followed by more text", "active\nreloading\n", 0},
      {"active without a line feed", "active", 0},
      {"active with a carriage return", "active\r\n", 0},
      {"active but an unsuccessful run", "active\n", 1},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SystemdSays(c.text, c.status);
    std::string out;
    auto result = Verify(&out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "service is not active");
    // The query itself ran, so there is no underlying error to carry;
    // NoSystemctlIsNotAnInactiveService expects one.
    EXPECT_EQ(result.error().cause(), nullptr);
    EXPECT_EQ(out, "Verifying systemd installation...\n<pause 3>\nService failed to start\n" +
                       std::string(kStatusOutput));
    EXPECT_EQ(SystemctlCalls(), "is-active otel-collector\nstatus otel-collector --no-pager\n");
  }
}

// A state query that never ran says nothing about the service: a host
// without a usable systemctl is told apart from an inactive collector, and
// no status is asked for.
TEST_F(VerifyTest, NoSystemctlIsNotAnInactiveService) {
  struct Case {
    const char* label;
    mode_t stand_in_mode;  // 0: none there
  } cases[] = {
      {"no systemctl", 0},
      {"systemctl not executable", 0644},
  };
  // Only the stand-in's folder is searched: the host's own systemctl is out
  // of reach.
  ::setenv("PATH", "/usr/local/sbin", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Needed in each round for its side effect of clearing the call log, which has to be empty at
    // the end.
    SystemdSays("active\n", 0);
    // Installed anew each round: the first case deletes the file, and the second needs one whose
    // execute permission it can take away.
    testing::InstallStandIn("systemctl", "echo \"$*\" >> /tmp/systemctl.calls");
    if (c.stand_in_mode == 0) {
      ::unlink("/usr/local/sbin/systemctl");
    } else {
      // InstallStandIn leaves mode 0755. With 0644 nobody has an execute bit, so not even root can
      // run the file.
      ASSERT_EQ(::chmod("/usr/local/sbin/systemctl", c.stand_in_mode), 0);
    }
    std::string out;
    auto result = Verify(&out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "failed to query service state: exec: \"systemctl\": executable file not found in $PATH");
    ASSERT_NE(result.error().cause(), nullptr);
    // Ends after the first pause, without "Service failed to start", because the state is unknown.
    EXPECT_EQ(out, "Verifying systemd installation...\n<pause 3>\n");
    EXPECT_EQ(SystemctlCalls(), "");
  }
}

TEST_F(VerifyTest, StatusBlockIsPrintedInFull) {
  auto installer = NewSystemdInstaller(config_);
  // Parentheses select the count-and-character constructor, giving 50 equals signs; braces would
  // make a string of two characters, those with the codes 50 and '='.
  const std::string rule(50, '=');
  EXPECT_EQ(CaptureStdout([&] { installer.showStatus(); }),
            "\n" + rule + "\nSystemd Service Status\n" + rule + "\n\n" + kStatusOutput +
                "\n"
                "Useful Commands:\n"
                "  Service status: systemctl status otel-collector\n"
                "  Service logs:   journalctl -u otel-collector -f\n"
                "  Health check:   curl http://localhost:13133/\n"
                "  Metrics:        curl http://localhost:8888/metrics\n"
                "\n");
  EXPECT_EQ(SystemctlCalls(), "status otel-collector --no-pager\n");
}

class ConnectivityTest : public VerifyTest, protected testing::GatewayFixture {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base one has to be called here;
    // TearDown is inherited as it is.
    VerifyTest::SetUp();
    SetUpGateway();
  }
};

TEST_F(ConnectivityTest, AVerifiedAnswerBelow400Or401Or405IsReachable) {
  StartScriptedGateway(nlohmann::json::array({
      {{"status", 200}, {"body", "ok"}},
      {{"status", 204}},
      {{"status", 401}, {"body", "unauthorized"}},
      {{"status", 405}, {"body", "method not allowed"}},
      {{"status", 403}, {"body", "forbidden"}},
      {{"status", 404}, {"body", "not found"}},
      {{"status", 500}, {"body", "internal error"}},
      {{"status", 200}},
      {{"status", 200}, {"delay", 600}},
  }));
  auto untrusted = testing::servers::MakeCertificates("/tmp/untrusted-pki", {"untrusted.test"});
  BackgroundServer untrusted_gateway(
      "gateway_server.py", {"--cert", untrusted.cert, "--key", untrusted.key, "--port", "0"}, "/tmp");

  const std::string address = Gateway();
  auto reachable = [](const std::string& code, const std::string& at) {
    return "Testing connectivity to gateway collector...\n" + code +
           "Gateway OTLP endpoint is reachable at https://" + at + "\n";
  };
  auto unreachable = [](const std::string& code, const std::string& at) {
    return "Testing connectivity to gateway collector...\n" + code +
           "Warning: Cannot reach gateway OTLP endpoint at https://" + at +
           "\nWarning: Ensure the gateway DNS and TLS are configured correctly\n";
  };
  struct Case {
    const char* label;
    std::string gateway;
    std::string out;
  };
  const std::string untrusted_address = "untrusted.test:" + std::to_string(untrusted_gateway.port());
  const Case cases[] = {
      {"200", address, reachable("200", address)},
      {"204", address, reachable("204", address)},
      // How a standard OTLP/HTTP receiver answers a GET without credentials.
      {"401", address, reachable("401", address)},
      {"405", address, reachable("405", address)},
      {"403", address, unreachable("403", address)},
      {"404", address, unreachable("404", address)},
      {"500", address, unreachable("500", address)},
      // One request, for the address as written: curl's URL globbing is off.
      {"braces and brackets", address + "/{a,b}[1-2", reachable("200", address + "/{a,b}[1-2")},
      {"no answer within the limit", address, unreachable("", address)},
      {"untrusted certificate", untrusted_address, unreachable("000", untrusted_address)},
      {"closed port", "gateway.test:1", unreachable("000", "gateway.test:1")},
      {"unknown host", "nowhere.invalid", unreachable("000", "nowhere.invalid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    const std::string err = CaptureStderr([&] { out = Probe(c.gateway); });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, "");
  }

  const auto records = ReadRecords(testing::kGatewayRecord);
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[7]["path"], "/{a,b}[1-2/v1/metrics");
  for (const auto& request : records) {
    EXPECT_EQ(request["method"], "GET");
    EXPECT_TRUE(request["path"].get<std::string>().ends_with("/v1/metrics"));
    EXPECT_EQ(request["body_length"], 0);
    EXPECT_TRUE(testing::servers::HeaderValues(request, "Authorization").empty());
  }
}

TEST_F(VerifyTest, GatewayReachesCurlAsPartOfOneArgumentAndIsNeverRun) {
  testing::InstallStandIn("timeout",
                          "printf '%s\\n' \"$@\" > /tmp/timeout.args\nexec /usr/bin/timeout \"$@\"");
  testing::InstallStandIn("curl",
                          "printf '%s\\n' \"$@\" > /tmp/curl.args\n"
                          "echo 'curl: complaint' >&2\nprintf 200");
  const std::string gateway =
      "gw.test:8443/x $(touch /tmp/pwned); `touch /tmp/pwned2` | tee 'q' && \"y\" *";
  std::string out;
  const std::string err = CaptureStderr([&] { out = Probe(gateway); });
  EXPECT_EQ(
      out,
      "Testing connectivity to gateway collector...\n200Gateway OTLP endpoint is reachable at https://" +
          gateway + "\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(testing::ReadFileOrDie("/tmp/curl.args"),
            "-q\n-s\n-o\n/dev/null\n-w\n%{http_code}\n--fail\n--globoff\n--proxy\n\nhttps://" + gateway +
                "/v1/metrics\n");
  EXPECT_EQ(testing::ReadFileOrDie("/tmp/timeout.args"),
            "5\ncurl\n" + testing::ReadFileOrDie("/tmp/curl.args"));
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  EXPECT_FALSE(fs::exists("/tmp/pwned2"));
}

}  // namespace
}  // namespace talvorn::installer
