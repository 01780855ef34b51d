// The whole deployment sequence on a throwaway host: the real steps, with a
// local release site, stand-ins for the programs that would reach the
// network or systemd (curl and systemctl) and, where a step must fail, for
// the program it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/base/build_settings.h"
#include "internal/installer/config.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/verify_installation.h"
#include "internal/system/files.h"
#include "internal/system/interrupt.h"
#include "tests/servers/servers.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {

using system::CatchInterrupts;
using system::ForgetInterruptForTesting;

namespace {

using talvorn::testing::InstallStandIn;
using talvorn::testing::ReadFileOrDie;
using talvorn::testing::RunProcess;
using talvorn::testing::WriteFileOrDie;

const std::string kCalls = "/tmp/calls";  // what the stand-ins were asked
// Where the local release site serves the release from.
const std::string kReleaseDir =
    "/tmp/mirror/open-telemetry/opentelemetry-collector-releases/releases/download/v0.113.0";
const std::string kArchive = kReleaseDir + "/otelcol-contrib_0.113.0_linux_amd64.tar.gz";
const std::string kFailSystemctl = "/tmp/fail-systemctl";  // these systemctl arguments fail
const std::string kFailIsActive = "/tmp/fail-is-active";   // the collector is not active
const std::string kEnvFile = "/etc/otel-collector/otel-collector.env";

// Answers the health probe and cannot reach any gateway. Logs each URL.
constexpr const char* kCurl = R"sh(url= out=
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out=$2; shift 2 ;;
    -w) shift 2 ;;
    -*) shift ;;
    *) url=$1; shift ;;
  esac
done
echo "curl $url" >> /tmp/calls
case "$url" in
  http://localhost:13133/) ;;
  *) exit 7 ;;
esac)sh";

// A unit is active once it has been started (a file /tmp/running-UNIT).
// With /tmp/interrupt-at holding a command line, that run signals the
// installer (SIGTERM), then goes on to its end and logs that it finished.
constexpr const char* kSystemctl = R"sh(echo "systemctl $*" >> /tmp/calls
if [ -f /tmp/interrupt-at ] && [ "$*" = "$(< /tmp/interrupt-at)" ]; then
  kill -TERM "$PPID"; sleep 0.5; echo "finished $*" >> /tmp/calls
fi
case "$1" in
  is-active)
    if [ -f /tmp/fail-is-active ] || [ ! -f "/tmp/running-$2" ]; then echo inactive; exit 3; fi
    echo active ;;
  status) echo "otel-collector.service - OpenTelemetry Collector" ;;
  *)
    if [ -f /tmp/fail-systemctl ] && [ "$*" = "$(< /tmp/fail-systemctl)" ]; then
      echo "Failed to $1 unit" >&2; exit 1
    fi
    case "$1" in start|restart) : > "/tmp/running-$2" ;; esac ;;
esac)sh";

// The first line of every step, in the order the steps run.
const std::vector<std::string> kStepHeaders = {
    "Downloading OpenTelemetry Collector...\n",
    "Creating service user...\n",
    "Exchanging API key for gateway token...\n",
    "Generating configuration...\n",
    "Setting up systemd service...\n",
    "Verifying systemd installation...\n",
    "Testing connectivity to gateway collector...\n",
};

std::string ReadIfPresent(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0 ? ReadFileOrDie(path) : "";
}

std::string Summary(const std::string& id) {
  return "Configuration:\n"
         "  Organizational Unit: ops-zz1\n"
         "  Entity ID: " +
         id +
         "\n"
         "  Gateway: gw.example:4318\n"
         "  OTLP endpoint: https://gw.example:4318\n"
         "\n";
}

std::string StoredEntityID() {
  std::string id = ReadFileOrDie(std::string(kEntityFile));
  if (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// libcurl's connection errors tell how long the attempt took ("after 10
// ms"), which differs between two runs.
std::string WithoutElapsedTime(const std::string& text) {
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
}

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talvorn::testing::RequireLightSandbox();
    ::umask(022);
    SetVerificationPause([](std::chrono::seconds) {});

    const auto certs = testing::servers::MakeCertificates("/tmp/pki", {kReleaseHost}, "mirror");
    testing::servers::TrustAuthority(certs.ca);
    testing::servers::MapToLoopback({kReleaseHost});
    MakeRelease("#!/bin/bash\necho collector\n");
    mirror_ = std::make_unique<testing::servers::BackgroundServer>(
        "release_mirror.py",
        std::vector<std::string>{"--cert", certs.cert, "--key", certs.key, "--root", "/tmp/mirror",
                                 "--port", "443"},
        "/tmp");
    InstallStandIn("curl", kCurl);
    InstallStandIn("systemctl", kSystemctl);
  }

  // A release whose archive holds a stand-in collector with this text, and
  // its checksums.
  static void MakeRelease(const std::string& collector) {
    std::filesystem::create_directories("/tmp/release");
    std::filesystem::create_directories(kReleaseDir);
    WriteFileOrDie("/tmp/release/otelcol-contrib", collector, 0755);
    ASSERT_EQ(RunProcess({"tar", "-czf", kArchive, "-C", "/tmp/release", "otelcol-contrib"}).status, 0);
    const auto sum = RunProcess({"sha256sum", kArchive});
    ASSERT_EQ(sum.status, 0);
    WriteFileOrDie(kReleaseDir + "/opentelemetry-collector-releases_otelcol-contrib_checksums.txt",
                   sum.out.substr(0, 64) + "  otelcol-contrib_0.113.0_linux_amd64.tar.gz\n");
  }

 public:
  // The release site answers 404 for the archive, or serves it again.
  static void ArchiveMissing(bool missing) {
    std::error_code ignored;
    if (missing) {
      std::filesystem::rename(kArchive, "/tmp/release/hidden.tar.gz", ignored);
    } else {
      std::filesystem::rename("/tmp/release/hidden.tar.gz", kArchive, ignored);
    }
  }

  static Config MakeConfig() {
    Config config = testing::TestConfig("gw.example:4318", "ops-zz1");
    config.ClusterName = "cluster-zz9";
    return config;
  }

  // Runs Deploy, returning its error text ("<none>" on success) and
  // everything written to standard output meanwhile.
  static std::string Deploy(Config& config, std::string* out) {
    Result<> result;
    *out = testing::CaptureStdout([&] { result = NewSystemdInstaller(config).Deploy(); });
    return testing::ErrorText(result);
  }

  std::unique_ptr<testing::servers::BackgroundServer> mirror_;
};

TEST_F(DeployTest, FirstRunPrintsSummaryThenRunsEveryStepInOrder) {
  Config config = MakeConfig();
  config.GatewayToken = "token-zz9";
  std::string out;
  ASSERT_EQ(Deploy(config, &out), "<none>") << out;

  const std::string id = StoredEntityID();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(out.starts_with(Summary(id) + "✓ New entity ID generated: " + id + "\n" +
                              "Detected architecture: amd64\n" +
                              "Downloading OpenTelemetry Collector...\n"))
      << out;
  // No API key: the token step prints nothing. The cluster name and the
  // token are never shown.
  EXPECT_EQ(out.find("Exchanging API key"), std::string::npos);
  EXPECT_EQ(out.find("cluster-zz9"), std::string::npos);
  EXPECT_EQ(out.find("token-zz9"), std::string::npos);
  std::size_t last = 0;
  for (const auto& header : kStepHeaders) {
    if (header.starts_with("Exchanging")) continue;
    SCOPED_TRACE(header);
    const std::size_t at = out.find(header);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last);
    last = at;
  }
  // An unreachable gateway is only a warning, and so is the test export
  // that follows the probe; the status block ends the run.
  EXPECT_NE(out.find("Warning: Cannot reach gateway OTLP endpoint at https://gw.example:4318\n"
                     "Warning: Ensure the gateway DNS and TLS are configured correctly\n"
                     "Warning: Gateway did not answer a test export: Could not resolve host: gw.example\n"
                     "\n" +
                     std::string(50, '=') + "\nSystemd Service Status\n"),
            std::string::npos)
      << out;
  EXPECT_GT(out.find("Systemd Service Status\n"), last);

  EXPECT_EQ(ReadFileOrDie(kCalls),
            "systemctl is-active otel-custom-metrics\n"
            "systemctl is-active otel-process-metrics\n"
            "systemctl is-active otel-collector\n"
            "systemctl daemon-reload\n"
            "systemctl enable otel-custom-metrics\n"
            "systemctl start otel-custom-metrics\n"
            "systemctl enable otel-process-metrics\n"
            "systemctl start otel-process-metrics\n"
            "systemctl enable otel-collector\n"
            "systemctl start otel-collector\n"
            "systemctl is-active otel-collector\n"
            "curl http://localhost:13133/\n"
            "curl https://gw.example:4318/v1/metrics\n"
            "systemctl status otel-collector --no-pager\n");
  EXPECT_EQ(RunProcess({"id", "-u", "otel"}).status, 0);
  EXPECT_EQ(ReadFileOrDie(std::string(kSystemLink)), "#!/bin/bash\necho collector\n");
  // The identifier reaches the environment file, and so does the token.
  const std::string env = ReadFileOrDie(kEnvFile);
  EXPECT_NE(env.find("\nENTITY_ID=" + id + "\n"), std::string::npos) << env;
  EXPECT_TRUE(env.ends_with("\nGATEWAY_TOKEN=token-zz9\n")) << env;
}

TEST_F(DeployTest, StoredIdentifierMakesAReinstallation) {
  const std::string id = "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6f";
  std::filesystem::create_directories(std::string(kDataDir));
  WriteFileOrDie(std::string(kEntityFile), "  " + id + "\n\n", 0640);
  ArchiveMissing(true);

  Config config = MakeConfig();
  std::string out;
  EXPECT_EQ(Deploy(config, &out),
            "failed to download binary: failed to download: the server answered with HTTP status 404");
  EXPECT_EQ(out, Summary(id) + "✓ Existing entity ID found: " + id + " (reinstallation)\n" +
                     "Detected architecture: amd64\n" + "Downloading OpenTelemetry Collector...\n");
}

TEST_F(DeployTest, InvalidStoredIdentifierIsReplacedAndStillAReinstallation) {
  std::filesystem::create_directories(std::string(kDataDir));
  WriteFileOrDie(std::string(kEntityFile), "not-a-uuid\n", 0640);
  ArchiveMissing(true);

  Config config = MakeConfig();
  std::string out;
  EXPECT_EQ(Deploy(config, &out),
            "failed to download binary: failed to download: the server answered with HTTP status 404");
  const std::string id = StoredEntityID();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(out, "Warning: Existing entity ID is invalid, generating new one\n" + Summary(id) +
                     "✓ Existing entity ID found: " + id + " (reinstallation)\n" +
                     "Detected architecture: amd64\n" + "Downloading OpenTelemetry Collector...\n");
}

TEST_F(DeployTest, UnreadableEntityFileStopsBeforeTheSummary) {
  std::filesystem::create_directories(std::string(kEntityFile));
  Config config = MakeConfig();
  std::string out;
  EXPECT_EQ(Deploy(config, &out),
            "failed to get/create entity ID: failed to read existing entity ID: "
            "read /var/lib/tvn-collector-agent/entity_id: is a directory");
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadIfPresent(kCalls), "");
}

// One step made to fail on a fresh host: the step's words wrap its error
// (the token step's error comes unchanged), and nothing after the failing
// step runs. Each row runs in a light sandbox of its own.
struct FailingStep {
  const char* name;
  std::size_t step;  // index into kStepHeaders
  std::function<void(Config&)> inject;
  std::string error;  // empty: the token step's own error, checked apart
};

const FailingStep kFailingSteps[] = {
    {"Download", 0, [](Config&) { DeployTest::ArchiveMissing(true); },
     "failed to download binary: failed to download: the server answered with HTTP status 404"},
    {"ServiceUser", 1,
     [](Config&) { InstallStandIn("useradd", "echo 'useradd: cannot lock /etc/passwd' >&2\nexit 9"); },
     "failed to create service user: failed to create user: exit status 9"},
    {"Token", 2,
     [](Config& config) {
       config.Gateway = "127.0.0.1:1";  // nothing listens there
       config.APIKeyID = "key-id";
       config.APIKeySecret = "key-secret";
     },
     ""},
    {"Configuration", 3, [](Config&) { WriteFileOrDie("/etc/otel-collector", ""); },
     "failed to generate config: failed to create config dir: "
     "mkdir /etc/otel-collector: not a directory"},
    {"Units", 4, [](Config&) { WriteFileOrDie(kFailSystemctl, "enable otel-collector"); },
     "failed to setup systemd service: failed to enable collector service: exit status 1"},
    {"Verification", 5, [](Config&) { WriteFileOrDie(kFailIsActive, ""); },
     "failed to verify installation: service is not active"},
};

void PrintTo(const FailingStep& step, std::ostream* os) { *os << step.name; }

class FailingStepTest : public DeployTest, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(FailingStepTest, EndsTheRunWithItsWords) {
  const FailingStep& c = GetParam();
  Config config = MakeConfig();
  c.inject(config);
  std::string out;
  const std::string error = Deploy(config, &out);

  if (c.error.empty()) {
    // What the token step itself says, run alone on the same settings.
    Config alone = config;
    Result<> direct;
    testing::CaptureStdout([&] { direct = alone.ResolveGatewayToken(); });
    ASSERT_FALSE(direct);
    EXPECT_TRUE(error.starts_with("failed to exchange API key for token: ")) << error;
    EXPECT_EQ(WithoutElapsedTime(error), WithoutElapsedTime(direct.error().message()));
    EXPECT_FALSE(std::filesystem::exists(kEnvFile));
  } else {
    EXPECT_EQ(error, c.error);
  }
  EXPECT_NE(out.find(kStepHeaders[c.step]), std::string::npos) << out;
  // Whatever comes after the failing step never starts.
  if (c.step + 1 < kStepHeaders.size()) {
    EXPECT_EQ(out.find(kStepHeaders[c.step + 1]), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("Systemd Service Status"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EachStep, FailingStepTest, ::testing::ValuesIn(kFailingSteps),
                         [](const ::testing::TestParamInfo<FailingStep>& row) {
                           return std::string(row.param.name);
                         });

// An interrupt while systemctl enables a unit: that systemctl runs to its
// end, nothing else starts, the step's words wrap the interrupt, and a
// rerun completes the installation with the same identifier.
TEST_F(DeployTest, InterruptLetsTheRunningProgramFinishAndStartsNothingAfterIt) {
  CatchInterrupts();
  ForgetInterruptForTesting();
  WriteFileOrDie("/tmp/interrupt-at", "enable otel-process-metrics");
  Config config = MakeConfig();
  std::string out;
  EXPECT_EQ(Deploy(config, &out), "failed to setup systemd service: interrupted by SIGTERM");
  const std::string calls = ReadFileOrDie(kCalls);
  EXPECT_TRUE(
      calls.ends_with("systemctl enable otel-process-metrics\n"
                      "finished enable otel-process-metrics\n"))
      << calls;
  EXPECT_EQ(out.find("Verifying systemd installation..."), std::string::npos) << out;
  const std::string id = StoredEntityID();

  ForgetInterruptForTesting();
  ::unlink("/tmp/interrupt-at");
  std::string rerun;
  ASSERT_EQ(Deploy(config, &rerun), "<none>") << rerun;
  EXPECT_NE(rerun.find("✓ Existing entity ID found: " + id + " (reinstallation)\n"), std::string::npos);
}

// An interrupt during each kind of step ends the run after that step, in
// that step's words: a step that can fail the run (the unit step, while
// systemctl enables a unit), the token step, which words its own errors
// (while the gateway has not answered yet), and a closing step, which never
// fails the run (while systemctl shows the status).
TEST_F(DeployTest, AnInterruptEndsTheRunInTheWordsOfTheStepItCameIn) {
  const auto certs = testing::servers::MakeCertificates("/tmp/pki", {"gateway.test"});
  testing::servers::TrustAuthority(certs.ca);
  testing::servers::MapToLoopback({"gateway.test"});
  struct Case {
    const char* label;
    std::string systemctl_run;  // the systemctl run that interrupts; empty: none
    bool slow_gateway;          // the token exchange waits, and is interrupted
    std::string error;
  };
  const Case cases[] = {
      {"unit step", "enable otel-process-metrics", false,
       "failed to setup systemd service: interrupted by SIGTERM"},
      {"token step", "", true, "failed to exchange API key for token: interrupted by SIGTERM"},
      {"closing step", "status otel-collector --no-pager", false,
       "failed to show status: interrupted by SIGTERM"},
  };
  CatchInterrupts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ForgetInterruptForTesting();
    Config config = MakeConfig();
    std::unique_ptr<testing::servers::BackgroundServer> gateway;
    std::thread interrupter;
    const std::string record = "/tmp/gateway.jsonl";
    if (c.slow_gateway) {
      WriteFileOrDie("/tmp/slow.json", R"([{"delay": 15, "body": "{\"token\": \"t\"}"}])");
      gateway = std::make_unique<testing::servers::BackgroundServer>(
          "gateway_server.py",
          std::vector<std::string>{"--cert", certs.cert, "--key", certs.key, "--port", "0", "--script",
                                   "/tmp/slow.json", "--record", record},
          "/tmp");
      config.Gateway = "gateway.test:" + std::to_string(gateway->port());
      config.APIKeyID = "key-id";
      config.APIKeySecret = "key-secret";
      // Once the gateway has the request, the administrator stops the run.
      interrupter = std::thread([record] {
        while (ReadIfPresent(record).empty()) ::usleep(20000);
        ::kill(::getpid(), SIGTERM);
      });
    }
    if (!c.systemctl_run.empty()) WriteFileOrDie("/tmp/interrupt-at", c.systemctl_run);
    std::string out;
    EXPECT_EQ(Deploy(config, &out), c.error) << out;
    if (interrupter.joinable()) interrupter.join();
    ::unlink("/tmp/interrupt-at");
  }
  ForgetInterruptForTesting();
}

// A token rotation stopped after the environment file holds the new token
// and before the services are restarted (here while systemd reloads): the
// identical rerun, which writes nothing, still restarts both services that
// read the file, as an uninterrupted rotation would have.
TEST_F(DeployTest, ARotationStoppedBeforeTheRestartsIsRestartedByTheRerun) {
  Config config = MakeConfig();
  config.GatewayToken = "token-a";
  std::string out;
  ASSERT_EQ(Deploy(config, &out), "<none>") << out;

  CatchInterrupts();
  ForgetInterruptForTesting();
  WriteFileOrDie("/tmp/interrupt-at", "daemon-reload");
  config.GatewayToken = "token-b";
  std::string stopped;
  EXPECT_EQ(Deploy(config, &stopped), "failed to setup systemd service: interrupted by SIGTERM");
  EXPECT_TRUE(ReadFileOrDie(kEnvFile).ends_with("\nGATEWAY_TOKEN=token-b\n"));
  EXPECT_EQ(stopped.find("Restarted"), std::string::npos) << stopped;

  ForgetInterruptForTesting();
  ::unlink("/tmp/interrupt-at");
  ::unlink(kCalls.c_str());
  std::string rerun;
  ASSERT_EQ(Deploy(config, &rerun), "<none>") << rerun;
  EXPECT_NE(rerun.find("Setting up systemd service...\n"
                       "Restarted otel-custom-metrics (changed: otel-collector.env)\n"
                       "Restarted otel-collector (changed: otel-collector.env)\n"
                       "Systemd services created and started\n"),
            std::string::npos)
      << rerun;
  const std::string calls = ReadFileOrDie(kCalls);
  EXPECT_NE(calls.find("systemctl restart otel-custom-metrics\nsystemctl restart otel-collector\n"),
            std::string::npos)
      << calls;
}

// The token exchanged with the gateway is what the configuration step
// writes: the exchange runs after the account exists and before any
// configuration file.
TEST_F(DeployTest, ExchangedTokenReachesTheConfiguration) {
  const auto certs = testing::servers::MakeCertificates("/tmp/pki", {"gateway.test"});
  testing::servers::TrustAuthority(certs.ca);
  testing::servers::MapToLoopback({"gateway.test"});
  testing::servers::BackgroundServer gateway(
      "gateway_server.py",
      {"--cert", certs.cert, "--key", certs.key, "--port", "0", "--client-id", "key-id",
       "--client-secret", "key-secret", "--token", "tok-from-gateway", "--require-auth"},
      "/tmp");

  Config config = MakeConfig();
  config.Gateway = "gateway.test:" + std::to_string(gateway.port());
  config.APIKeyID = "key-id";
  config.APIKeySecret = "key-secret";
  std::string out;
  ASSERT_EQ(Deploy(config, &out), "<none>") << out;

  EXPECT_EQ(config.GatewayToken, "tok-from-gateway");
  EXPECT_TRUE(ReadFileOrDie(kEnvFile).ends_with("\nGATEWAY_TOKEN=tok-from-gateway\n"));
  const std::size_t user = out.find(kStepHeaders[1]);
  const std::size_t token = out.find(kStepHeaders[2]);
  const std::size_t files = out.find(kStepHeaders[3]);
  ASSERT_NE(token, std::string::npos) << out;
  EXPECT_LT(user, token);
  EXPECT_LT(token, files);
  EXPECT_EQ(out.find("tok-from-gateway"), std::string::npos);
  // The exchanged token is what the test export carries.
  EXPECT_NE(out.find("Warning: Ensure the gateway DNS and TLS are configured correctly\n"
                     "Gateway accepted a test export from this host\n"),
            std::string::npos)
      << out;
}

// The seconds since 1970 now, and a time as the expiry line writes it.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::string UtcText(std::int64_t unix_seconds) {
  const std::time_t t = unix_seconds;
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The token in force, given or exchanged, tells when it expires when it is a
// JWT with "exp": on the line after the identity line for a given token, on
// the line after the exchange for an exchanged one. An expired token is a
// warning and the run goes on; an opaque token gets no line.
TEST_F(DeployTest, TokenInForceTellsWhenItExpires) {
  const auto certs = testing::servers::MakeCertificates("/tmp/pki", {"gateway.test"});
  testing::servers::TrustAuthority(certs.ca);
  testing::servers::MapToLoopback({"gateway.test"});

  // The runs take well under the 30 s added to each expiry, so that the
  // whole minutes left are known.
  const std::int64_t now = UnixNow();
  struct Case {
    const char* label;
    std::string token;
    std::string line;  // empty: none
  };
  const std::int64_t day_ahead = now + std::int64_t{24} * 3600 + 30;
  const std::int64_t minutes_ahead = now + std::int64_t{10} * 60 + 30;
  const std::int64_t hour_ago = now - 3600;
  const auto jwt = [](std::int64_t exp) {
    return testing::MakeJwt(R"({"sub":"agent","exp":)" + std::to_string(exp) + "}");
  };
  const Case cases[] = {
      {"24 h ahead", jwt(day_ahead),
       "Gateway token expires at " + UtcText(day_ahead) + " (in 24 h 0 min)\n"},
      {"10 min ahead", jwt(minutes_ahead),
       "Gateway token expires at " + UtcText(minutes_ahead) + " (in 0 h 10 min)\n"},
      {"an hour ago", jwt(hour_ago), "Warning: Gateway token expired at " + UtcText(hour_ago) + "\n"},
      {"opaque", "tok-A-kX3vQ9mR2pL7wZ5n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      SCOPED_TRACE("given");
      Config config = MakeConfig();
      config.GatewayToken = c.token;
      std::string out;
      ASSERT_EQ(Deploy(config, &out), "<none>") << out;
      const std::size_t identity = out.find("\n✓ ");
      const std::size_t architecture = out.find("Detected architecture: amd64\n");
      ASSERT_NE(identity, std::string::npos) << out;
      ASSERT_NE(architecture, std::string::npos) << out;
      const std::size_t after = out.find('\n', identity + 1) + 1;
      EXPECT_EQ(out.substr(after, architecture - after), c.line);
      EXPECT_EQ(out.find(c.token), std::string::npos);
    }
    {
      SCOPED_TRACE("exchanged");
      testing::servers::BackgroundServer gateway(
          "gateway_server.py",
          {"--cert", certs.cert, "--key", certs.key, "--port", "0", "--client-id", "key-id",
           "--client-secret", "key-secret", "--token", c.token},
          "/tmp");
      Config config = MakeConfig();
      config.Gateway = "gateway.test:" + std::to_string(gateway.port());
      config.APIKeyID = "key-id";
      config.APIKeySecret = "key-secret";
      std::string out;
      ASSERT_EQ(Deploy(config, &out), "<none>") << out;
      EXPECT_EQ(config.GatewayToken, c.token);
      EXPECT_NE(out.find("Detected architecture: amd64\n"
                         "Collector 0.113.0 already installed"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("Exchanging API key for gateway token...\n"
                         "Gateway token obtained successfully\n" +
                         c.line + "Generating configuration...\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find(c.token), std::string::npos);
    }
  }
}

// Reruns on a host whose services run: each restarts exactly the services
// whose inputs it changed, after they were started, and a rerun that
// changes nothing prints what it printed without the restart lines.
TEST_F(DeployTest, RerunRestartsTheServicesWhoseInputsChanged) {
  Config config = MakeConfig();
  config.GatewayToken = "token-a";
  std::string out;
  ASSERT_EQ(Deploy(config, &out), "<none>") << out;
  EXPECT_EQ(out.find("Restarted"), std::string::npos) << out;

  const std::string starts =
      "systemctl daemon-reload\n"
      "systemctl enable otel-custom-metrics\n"
      "systemctl start otel-custom-metrics\n"
      "systemctl enable otel-process-metrics\n"
      "systemctl start otel-process-metrics\n"
      "systemctl enable otel-collector\n"
      "systemctl start otel-collector\n";
  const std::string rotated_lines =
      "Restarted otel-custom-metrics (changed: otel-collector.env)\n"
      "Restarted otel-collector (changed: otel-collector.env)\n";

  // A rotated token and another organizational unit: the environment file.
  config = MakeConfig();
  config.GatewayToken = "token-b";
  config.OU = "ops-zz2";
  ::unlink(kCalls.c_str());
  std::string rotated;
  ASSERT_EQ(Deploy(config, &rotated), "<none>") << rotated;
  EXPECT_NE(rotated.find("Setting up systemd service...\n" + rotated_lines +
                         "Systemd services created and started\n"),
            std::string::npos)
      << rotated;
  std::string calls = ReadFileOrDie(kCalls);
  EXPECT_NE(calls.find("systemctl is-active otel-custom-metrics\n"
                       "systemctl is-active otel-collector\n" +
                       starts +
                       "systemctl restart otel-custom-metrics\n"
                       "systemctl restart otel-collector\n"
                       "systemctl is-active otel-collector\n"),
            std::string::npos)
      << calls;

  // The same again: the files come out identical, nothing is restarted.
  ::unlink(kCalls.c_str());
  std::string same;
  ASSERT_EQ(Deploy(config, &same), "<none>") << same;
  std::string without_restarts = rotated;
  without_restarts.erase(rotated.find(rotated_lines), rotated_lines.size());
  EXPECT_EQ(same, without_restarts);
  calls = ReadFileOrDie(kCalls);
  EXPECT_NE(calls.find(starts + "systemctl is-active otel-collector\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("restart"), std::string::npos) << calls;

  // Another collector release: its executable.
  MakeRelease("#!/bin/bash\necho another collector\n");
  std::string upgraded;
  ASSERT_EQ(Deploy(config, &upgraded), "<none>") << upgraded;
  EXPECT_NE(upgraded.find("Setting up systemd service...\n"
                          "Restarted otel-collector (changed: otelcol-contrib)\n"
                          "Systemd services created and started\n"),
            std::string::npos)
      << upgraded;
}

// The new executable checks the configuration before it is put in place,
// with the environment file's variables alone; a refusal stops the run with
// its words, and nothing of the collector is in place.
TEST_F(DeployTest, TheNewCollectorValidatesTheConfigurationBeforeItIsInstalled) {
  const std::string seen = "/tmp/validate-seen";
  MakeRelease(
      "#!/bin/bash\n[ \"$1\" = validate ] || exit 0\n{ echo \"$2\"; env | grep -vE '^(PWD|SHLVL|_)=' | "
      "sort; } >" +
      seen + "\necho 'Error: the refusal of the stand-in' >&2\nexit 3\n");
  ::setenv("TALVORN_GATEWAY_TOKEN", "from-the-installer", 1);
  Config config = MakeConfig();
  config.GatewayToken = "token-zz9";
  std::string out;
  EXPECT_EQ(Deploy(config, &out),
            "failed to validate config: collector 0.113.0 refused the configuration (exit status 3): "
            "Error: the refusal of the stand-in");
  ::unsetenv("TALVORN_GATEWAY_TOKEN");
  EXPECT_NE(out.find("Installing binary...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Binary installed successfully"), std::string::npos) << out;
  EXPECT_EQ(out.find("Creating service user..."), std::string::npos) << out;
  for (const char* path : {"/opt/otel-collector/bin/otelcol-contrib", "/usr/local/bin/otelcol-contrib",
                           "/opt/otel-collector/otelcol-contrib.sha256",
                           "/etc/otel-collector/config.yaml", "/etc/otel-collector/otel-collector.env"}) {
    EXPECT_NE(::access(path, F_OK), 0) << path;
  }
  EXPECT_EQ(testing::RunProcess({"ls", "-A", "/opt/otel-collector/bin"}).out, "");

  // What it was given: the document this run writes, and the environment
  // file's variables with systemd's search path (bash adds PWD, SHLVL and
  // _ of its own), none of the installer's.
  const std::string given = ReadFileOrDie(seen);
  const std::string id = StoredEntityID();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_TRUE(given.starts_with("--config=/opt/otel-collector/bin/.otelcol-contrib.tvn-new-")) << given;
  EXPECT_EQ(given.substr(given.find('\n') + 1),
            "ENTITY_ID=" + id +
                "\n"
                "GATEWAY_OTLP_ENDPOINT=https://gw.example:4318\n"
                "GATEWAY_TOKEN=token-zz9\n"
                "HOSTNAME=" +
                host +
                "\n"
                "K8S_CLUSTER_NAME=cluster-zz9\n"
                "OU=ops-zz1\n"
                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");

  // Accepted, the same release goes in and runs.
  MakeRelease("#!/bin/bash\necho collector\n");
  ASSERT_EQ(Deploy(config, &out), "<none>") << out;
  EXPECT_NE(out.find("Installing binary...\nBinary installed successfully\nCreating service user...\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace talvorn::installer
