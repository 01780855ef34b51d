// Named after the behaviour: release_site.cpp's check as the built binary
// applies it (unit/release_site_test.cpp tests the parser itself).
// A release site named at run time that is not "https://HOST[:PORT]", or
// sensitive words that are not words (secret_words.cpp), stop the installer
// right after the root check: nothing printed on standard output, nothing
// run, nothing written on the host.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace talvorn {
namespace {

using namespace talvorn::testing;

TEST(ReleaseURLRefusalTest, RefusedBeforeTheBannerAndBeforeAnyStep) {
  RequireLightSandbox();
  // Any program the deployment would start leaves a trace.
  for (const char* program : {"chown", "curl", "tar", "id", "useradd", "systemctl"}) {
    InstallStandIn(program, std::string("echo ") + program + " >> /tmp/ran");
  }
  const std::string expected = " (expected https://HOST or https://HOST:PORT)\n";
  struct Case {
    const char* value;
    std::string err;
    const char* variable = "TALVORN_RELEASE_URL";
  };
  const Case cases[] = {
      {"http://mirror.corp",
       R"([ERROR] Invalid TALVORN_RELEASE_URL "http://mirror.corp": it must start with https://)" +
           expected},
      {"", "[ERROR] Invalid TALVORN_RELEASE_URL: the value is empty" + expected},
      {"https://mirror.corp/otel",
       R"([ERROR] Invalid TALVORN_RELEASE_URL "https://mirror.corp/otel": a path, query or fragment is not allowed)" +
           expected},
      {"vault pass",
       R"([ERROR] Invalid TALVORN_SECRET_WORDS "vault pass": "vault pass" is not a word (expected words of letters, digits, "_", "-" and ".", separated by commas))"
       "\n",
       "TALVORN_SECRET_WORDS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        std::string(c.variable) + "=" + c.value};
    const auto r = RunProcess({kInstallerBinary, "--gateway", "gw.example", "--ou", "ou-1"}, &env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/ran"));
  EXPECT_FALSE(std::filesystem::exists("/var/lib/tvn-collector-agent"));
  EXPECT_FALSE(std::filesystem::exists("/opt/otel-collector"));
  EXPECT_FALSE(std::filesystem::exists("/etc/otel-collector"));
}

}  // namespace
}  // namespace talvorn
