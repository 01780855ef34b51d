// Every configuration the installer writes is one the collector loads:
// `otelcol-contrib validate` on the document and the environment file the
// installer's own code renders, in every variant (bearer token or none,
// proxy or none, a cluster name given or the default), with nothing in its
// environment but the variables systemd reads from that environment file,
// by each release the tests build: the default one and the newest.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/installer/collector_config.h"
#include "internal/installer/config.h"
#include "internal/installer/environment_file.h"
#include "tests/collector/collector_support.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

using testing::kCollector;
using testing::kNewestCollector;
using testing::kNewestVersion;
using testing::ReadFileOrDie;
using testing::RunProcess;
using testing::ScratchDir;
using testing::WriteFileOrDie;

constexpr const char* kEntity = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kHost = "web-01.example.com";

struct Rendered {
  std::string config_path;
  std::string env_text;
};

// A release and the collector of that release.
struct Release {
  const char* version;
  const char* collector;
};
void PrintTo(const Release& release, std::ostream* out) { *out << release.version; }
const Release kReleases[] = {{"0.113.0", kCollector}, {kNewestVersion, kNewestCollector}};

// The two files generateConfig writes for these settings, in `dir`.
Rendered Render(const ScratchDir& dir, bool token, bool proxy, bool cluster,
                const char* version = "0.113.0") {
  Config config = testing::TestConfig("gateway.example.com:4318", "payments");
  if (token) config.GatewayToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ3ZWItMDEifQ.c2ln";
  if (proxy) config.Proxy = {.url = "http://proxy.example.com:3128", .no_proxy = "localhost,.internal"};
  const std::string cluster_name = cluster ? "prod-eu-1" : std::string(kDefaultClusterName);
  auto env_text = BuildEnvironmentFile(config, kHost, cluster_name, kEntity);
  EXPECT_TRUE(env_text.has_value()) << env_text.error().message();
  Rendered rendered{dir.path() + "/config.yaml", env_text.value_or("")};
  WriteFileOrDie(rendered.config_path,
                 GenerateOtelConfig(!config.GatewayToken.empty(), config.SecretWords, version));
  WriteFileOrDie(dir.path() + "/otel-collector.env", rendered.env_text, 0640);
  return rendered;
}

testing::ProcessResult Validate(const std::string& config_path, const std::string& env_text,
                                const char* collector = kCollector) {
  const std::vector<std::string> env = EnvironmentEntries(env_text);
  return RunProcess({collector, "validate", "--config=" + config_path}, &env);
}

class CollectorValidateTest : public ::testing::TestWithParam<std::tuple<Release, bool, bool, bool>> {};

TEST_P(CollectorValidateTest, TheCollectorLoadsTheConfiguration) {
  const auto [release, token, proxy, cluster] = GetParam();
  const ScratchDir dir("collector-validate");
  const Rendered rendered = Render(dir, token, proxy, cluster, release.version);

  // Each placeholder of the document is a variable of the environment file:
  // the collector would fill a missing one with nothing, and load it.
  std::set<std::string> defined;
  for (const std::string& entry : EnvironmentEntries(rendered.env_text)) {
    defined.insert(entry.substr(0, entry.find('=')));
  }
  const std::string document = ReadFileOrDie(rendered.config_path);
  const std::regex placeholder(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})");
  for (std::sregex_iterator it(document.begin(), document.end(), placeholder), end; it != end; ++it) {
    EXPECT_TRUE(defined.contains((*it)[1].str())) << "${" << (*it)[1].str() << "} is not defined";
  }

  // validate prints nothing for a document it loads cleanly.
  const testing::ProcessResult result =
      Validate(rendered.config_path, rendered.env_text, release.collector);
  EXPECT_EQ(result.status, 0) << "otelcol-contrib " << release.version
                              << " validate refused the configuration:\n"
                              << result.out << result.err << "\nwith the environment:\n"
                              << rendered.env_text;
  EXPECT_EQ(result.out + result.err, "");
}

std::string VariantName(const ::testing::TestParamInfo<CollectorValidateTest::ParamType>& info) {
  const auto [release, token, proxy, cluster] = info.param;
  std::string version = release.version;
  for (char& c : version) c = c == '.' ? '_' : c;
  return "Release" + version + (token ? "Token" : "NoToken") + (proxy ? "Proxy" : "Direct") +
         (cluster ? "ClusterName" : "DefaultCluster");
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, CollectorValidateTest,
                         ::testing::Combine(::testing::ValuesIn(kReleases), ::testing::Bool(),
                                            ::testing::Bool(), ::testing::Bool()),
                         VariantName);

// The document of 0.113.0 is one that the newest release refuses: the
// release table is what makes it load.
TEST(CollectorValidateRefusalTest, TheNewestRefusesTheDocumentOf0113) {
  const ScratchDir dir("collector-validate");
  const Rendered rendered = Render(dir, /*token=*/false, /*proxy=*/false, /*cluster=*/false);
  const testing::ProcessResult result =
      Validate(rendered.config_path, rendered.env_text, kNewestCollector);
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("has invalid keys: address"), std::string::npos) << result.err;
}

// The check above can fail: the authenticated document without the token
// line in its environment is refused, with the collector's own words.
TEST(CollectorValidateRefusalTest, AMissingTokenIsRefused) {
  const ScratchDir dir("collector-validate");
  Rendered rendered = Render(dir, /*token=*/true, /*proxy=*/false, /*cluster=*/false);
  const std::size_t line = rendered.env_text.find("GATEWAY_TOKEN=");
  ASSERT_NE(line, std::string::npos);
  rendered.env_text.erase(line, rendered.env_text.find('\n', line) + 1 - line);

  const testing::ProcessResult result = Validate(rendered.config_path, rendered.env_text);
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("Error: extensions::bearertokenauth: no bearer token provided"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace talvorn::installer
