// The proxy of a run, from the environment to every connection: a local
// release site and gateway, reached through a CONNECT proxy that records
// each tunnel, with other proxy variables pointing at a dead port so that
// any connection taking them would fail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/build_settings.h"
#include "internal/installer/config.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/verify_installation.h"
#include "internal/net/proxy.h"
#include "tests/servers/servers.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {

using net::ProxyFromEnvironment;
using net::ProxySettings;

namespace {

namespace fs = std::filesystem;
using talvorn::testing::InstallStandIn;
using talvorn::testing::ReadFileOrDie;
using talvorn::testing::RunProcess;
using talvorn::testing::WriteFileOrDie;
using talvorn::testing::servers::BackgroundServer;
using talvorn::testing::servers::ReadRecords;

const std::string kReleaseDir =
    "/tmp/mirror/open-telemetry/opentelemetry-collector-releases/releases/download/v0.113.0";
const std::string kEnvFile = "/etc/otel-collector/otel-collector.env";
const std::string kProxyRecord = "/tmp/proxy.jsonl";
const std::string kGatewayRecord = "/tmp/gateway.jsonl";
const std::string kDead = "http://127.0.0.1:9";  // nothing listens there

constexpr const char* kSystemctl = R"sh(case "$1" in
  is-active) if [ -f "/tmp/running-$2" ]; then echo active; else echo inactive; exit 3; fi ;;
  start|restart) : > "/tmp/running-$2" ;;
esac)sh";

void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

class ProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talvorn::testing::RequireLightSandbox();
    SetVerificationPause([](std::chrono::seconds) {});
    const std::vector<std::string> names = {std::string(kReleaseHost), "gw.example"};
    const auto certs = testing::servers::MakeCertificates("/tmp/pki", names, "server");
    testing::servers::TrustAuthority(certs.ca);
    testing::servers::MapToLoopback(names);

    fs::create_directories("/tmp/release");
    fs::create_directories(kReleaseDir);
    const std::string archive = kReleaseDir + "/otelcol-contrib_0.113.0_linux_amd64.tar.gz";
    WriteFileOrDie("/tmp/release/otelcol-contrib", "#!/bin/bash\necho collector\n", 0755);
    ASSERT_EQ(RunProcess({"tar", "-czf", archive, "-C", "/tmp/release", "otelcol-contrib"}).status, 0);
    const auto sum = RunProcess({"sha256sum", archive});
    ASSERT_EQ(sum.status, 0);
    WriteFileOrDie(kReleaseDir + "/opentelemetry-collector-releases_otelcol-contrib_checksums.txt",
                   sum.out.substr(0, 64) + "  otelcol-contrib_0.113.0_linux_amd64.tar.gz\n");

    mirror_ = std::make_unique<BackgroundServer>(
        "release_mirror.py",
        std::vector<std::string>{"--cert", certs.cert, "--key", certs.key, "--root", "/tmp/mirror",
                                 "--port", "443"},
        "/tmp");
    gateway_ = std::make_unique<BackgroundServer>(
        "gateway_server.py",
        std::vector<std::string>{"--cert", certs.cert, "--key", certs.key, "--port", "4318", "--record",
                                 kGatewayRecord},
        "/tmp");
    InstallStandIn("systemctl", kSystemctl);
    // Whatever else names a proxy leads nowhere.
    for (const char* name : {"all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
      ::setenv(name, kDead.c_str(), 1);
    }
  }

  // Runs a whole deployment with the four variables set as given (nullptr:
  // unset), returning what it printed; the proxy's record starts afresh.
  std::string Deploy(const std::vector<const char*>& env) {
    SetOrUnset("HTTPS_PROXY", env[0]);
    SetOrUnset("https_proxy", env[1]);
    SetOrUnset("NO_PROXY", env[2]);
    SetOrUnset("no_proxy", env[3]);
    fs::remove(kProxyRecord);
    auto proxy = ProxyFromEnvironment();
    EXPECT_TRUE(proxy) << proxy.error().message();
    Config config = testing::TestConfig("gw.example:4318", "ou-1");
    config.ClusterName = "c1";
    config.Proxy = proxy ? *proxy : ProxySettings{};
    Result<> result;
    const std::string out =
        testing::CaptureStdout([&] { result = NewSystemdInstaller(config).Deploy(); });
    EXPECT_TRUE(result) << result.error().message() << "\n" << out;
    return out;
  }

  // "TARGET STATUS" for each tunnel the proxy was asked for.
  static std::vector<std::string> Tunnels() {
    std::vector<std::string> tunnels;
    for (const auto& record : ReadRecords(kProxyRecord)) {
      tunnels.push_back(record["target"].get<std::string>() + " " +
                        std::to_string(record["status"].get<int>()));
    }
    return tunnels;
  }

  static std::string ProxyLines() {
    std::string lines;
    std::string text = ReadFileOrDie(kEnvFile);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at + 1);
      if (line.starts_with("HTTPS_PROXY=") || line.starts_with("NO_PROXY=")) lines += line;
      at = end + 1;
    }
    return lines;
  }

  std::unique_ptr<BackgroundServer> mirror_;
  std::unique_ptr<BackgroundServer> gateway_;
};

TEST_F(ProxySettingsTest, TheVariableInForceCarriesEveryConnectionAndReachesTheCollector) {
  const BackgroundServer proxy("connect_proxy.py", {"--record", kProxyRecord}, "/tmp");
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string release = std::string(kReleaseHost) + ":443 200";
  const std::string gateway = "gw.example:4318 200";
  const std::string host = kReleaseHost;
  const std::string dotted = "." + host + ", gw.example:443";
  // Download, checksums; gateway probe (curl), test export. A rerun finds
  // the listed archive installed and fetches the checksums file alone.
  const std::vector<std::string> everything = {release, release, gateway, gateway};
  const std::vector<std::string> rerun = {release, gateway, gateway};
  struct Case {
    const char* label;
    std::vector<const char*> env;  // HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy
    std::string summary;           // the lines after the OTLP endpoint line
    std::string env_lines;         // the proxy lines of the environment file
    std::vector<std::string> tunnels;
  };
  // In this order: each run is a rerun of the one before.
  const Case cases[] = {
      {"upper case wins",
       {address.c_str(), kDead.c_str(), nullptr, nullptr},
       "  Proxy: " + address + "\n",
       "HTTPS_PROXY=" + address + "\n",
       everything},
      {"an empty upper case counts as unset",
       {"", address.c_str(), "", nullptr},
       "  Proxy: " + address + "\n",
       "HTTPS_PROXY=" + address + "\n",
       rerun},
      {"NO_PROXY passed on, and taken before no_proxy",
       {address.c_str(), nullptr, host.c_str(), "gw.example"},
       "  Proxy: " + address + "\n  No proxy for: " + host + "\n",
       "HTTPS_PROXY=" + address + "\nNO_PROXY=" + host + "\n",
       {gateway, gateway}},
      // A leading dot leaves the name itself to the proxy, as the collector
      // reads it (libcurl on its own would go direct).
      {"NO_PROXY read by the collector's rule",
       {address.c_str(), nullptr, dotted.c_str(), nullptr},
       "  Proxy: " + address + "\n  No proxy for: " + dotted + "\n",
       "HTTPS_PROXY=" + address + "\nNO_PROXY=" + dotted + "\n",
       rerun},
      {"both empty: no proxy at all, whatever all_proxy says",
       {"", "", "gw.example", nullptr},
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = Deploy(c.env);
    const std::string endpoint = "  OTLP endpoint: https://gw.example:4318\n";
    const auto at = out.find(endpoint);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(out.substr(at + endpoint.size()).starts_with(c.summary + "\n✓ ")) << out;
    EXPECT_EQ(ProxyLines(), c.env_lines);
    EXPECT_EQ(Tunnels(), c.tunnels);
    EXPECT_NE(out.find("Gateway accepted a test export from this host\n"), std::string::npos) << out;
  }
  // Each run reached the gateway twice: the probe and the test export.
  EXPECT_EQ(ReadRecords(kGatewayRecord).size(), 2 * std::size(cases));
}

TEST_F(ProxySettingsTest, AChangedProxyRestartsTheCollector) {
  const BackgroundServer proxy("connect_proxy.py", {"--record", kProxyRecord}, "/tmp");
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  std::string out = Deploy({nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(out.find("Restarted otel-collector"), std::string::npos) << out;
  out = Deploy({nullptr, address.c_str(), nullptr, nullptr});
  EXPECT_NE(out.find("Restarted otel-collector (changed: otel-collector.env)\n"), std::string::npos)
      << out;
  out = Deploy({nullptr, address.c_str(), nullptr, nullptr});
  EXPECT_EQ(out.find("Restarted otel-collector"), std::string::npos) << out;
  out = Deploy({nullptr, nullptr, nullptr, nullptr});
  EXPECT_NE(out.find("Restarted otel-collector (changed: otel-collector.env)\n"), std::string::npos)
      << out;
}

// The password reaches the proxy, and the environment file, and nothing
// else: not the output, not another file, not a program's arguments.
TEST_F(ProxySettingsTest, ThePasswordIsUsedButNeverShown) {
  const std::string password = "pw-Qz7-SECRET";
  const BackgroundServer proxy("connect_proxy.py",
                               {"--record", kProxyRecord, "--user", "ops:" + password}, "/tmp");
  const std::string port = std::to_string(proxy.port());
  const std::string address = "http://ops:" + password + "@127.0.0.1:" + port;
  // Every curl the run starts shows the arguments it was given.
  InstallStandIn("curl", "printf '%s\\n' \"$@\" >> /tmp/curl.args\nexec /usr/bin/curl \"$@\"");

  std::string err;
  std::string out;
  err = testing::CaptureStderr([&] { out = Deploy({nullptr, address.c_str(), nullptr, nullptr}); });
  EXPECT_NE(out.find("  Proxy: http://ops:***@127.0.0.1:" + port + "\n"), std::string::npos) << out;
  for (const auto& record : ReadRecords(kProxyRecord)) EXPECT_TRUE(record["authorized"].get<bool>());
  EXPECT_EQ(ReadRecords(kProxyRecord).size(), 4u);
  EXPECT_EQ(out.find(password), std::string::npos) << out;
  EXPECT_EQ(err.find(password), std::string::npos) << err;
  EXPECT_NE(ReadFileOrDie("/tmp/curl.args").find("--noproxy"), std::string::npos);
  EXPECT_NE(ReadFileOrDie(kEnvFile).find("HTTPS_PROXY=" + address + "\n"), std::string::npos);

  // Every place the run writes to (the rest of /var holds the machine's
  // caches, large and untouched).
  // The source and build trees, which hold this test and may lie under
  // /tmp, are the test's own, not the run's.
  const auto found = RunProcess({"grep", "-rlF", "--", password, "/etc", "/opt", "/var/lib", "/var/log",
                                 "/var/tmp", "/tmp", "/run", "/usr/local/bin"});
  const std::string build_dir = fs::path(testing::kInstallerBinary).parent_path().string();
  std::string written;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(std::string(testing::kSourceDir) + "/") || line.starts_with(build_dir + "/")) {
      continue;
    }
    written += line + "\n";
  }
  EXPECT_EQ(written, kEnvFile + "\n");
}

// A malformed proxy stops the run before anything is printed or touched,
// naming the variable it came from and never showing the password.
TEST(ProxyRefusalTest, MalformedProxyRefusedBeforeAnythingIsTouched) {
  talvorn::testing::RequireLightSandbox();
  for (const char* program : {"chown", "curl", "tar", "id", "useradd", "systemctl"}) {
    InstallStandIn(program, std::string("echo ") + program + " >> /tmp/ran");
  }
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"https_proxy=http://ops:pw-SECRET@proxy.corp:3128/path"},
       "[ERROR] Invalid proxy setting https_proxy: a path, query or fragment is not allowed\n"},
      {{"HTTPS_PROXY=proxy.corp:3128", "https_proxy=http://proxy.corp:3128"},
       "[ERROR] Invalid proxy setting HTTPS_PROXY: it must start with http:// or https://\n"},
      {{"HTTPS_PROXY=", "https_proxy=http://ops:pw-SECRET@proxy.corp:0"},
       "[ERROR] Invalid proxy setting https_proxy: invalid host or port\n"},
      {{"HTTPS_PROXY=http://ops:pw@SECRET@proxy.corp"},
       "[ERROR] Invalid proxy setting HTTPS_PROXY: an @ in a user name or password must be written "
       "%40\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const auto r =
        RunProcess({talvorn::testing::kInstallerBinary, "--gateway", "gw.example", "--ou", "ou-1"}, &env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists("/tmp/ran"));
  EXPECT_FALSE(fs::exists("/var/lib/tvn-collector-agent"));
  EXPECT_FALSE(fs::exists("/run/talvorn-linux-agent.lock"));
}

}  // namespace
}  // namespace talvorn::installer
