#include "internal/installer/release_site.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "internal/base/build_settings.h"

namespace talvorn::installer {
namespace {

constexpr const char* kExpected = " (expected https://HOST or https://HOST:PORT)";

TEST(ParseReleaseURLTest, AcceptsHttpsHostAndOptionalPort) {
  const char* valid[] = {
      "https://mirror.example.com",
      "https://mirror.example.com:8443",
      "https://MIRROR-1.corp",
      "https://10.0.0.7",
      "https://10.0.0.7:443",
      "https://[fd00::7]",
      "https://[fd00::7]:8443",
      "https://localhost:65535",
      "https://a:1",
  };
  for (const char* value : valid) {
    SCOPED_TRACE(value);
    auto r = ParseReleaseURL(value);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, value);
  }
}

TEST(ParseReleaseURLTest, RefusesEveryOtherFormWithTheReason) {
  struct Case {
    const char* value;
    std::string message;
  };
  const std::string start = "Invalid TALVORN_RELEASE_URL ";
  const Case cases[] = {
      {"", std::string("Invalid TALVORN_RELEASE_URL: the value is empty") + kExpected},
      {"http://mirror.example.com",
       start + R"("http://mirror.example.com": it must start with https://)" + kExpected},
      {"mirror.example.com", start + R"("mirror.example.com": it must start with https://)" + kExpected},
      {"HTTPS://mirror", start + R"("HTTPS://mirror": it must start with https://)" + kExpected},
      {" https://mirror", start + R"(" https://mirror": it must start with https://)" + kExpected},
      {"https://mirror/",
       start + R"("https://mirror/": a path, query or fragment is not allowed)" + kExpected},
      {"https://mirror:8443/otel",
       start + R"("https://mirror:8443/otel": a path, query or fragment is not allowed)" + kExpected},
      {"https://mirror?x=1",
       start + R"("https://mirror?x=1": a path, query or fragment is not allowed)" + kExpected},
      {"https://mirror#top",
       start + R"("https://mirror#top": a path, query or fragment is not allowed)" + kExpected},
      {"https://", start + R"("https://": invalid host or port)" + kExpected},
      {"https://:8443", start + R"("https://:8443": invalid host or port)" + kExpected},
      {"https://mirror:", start + R"("https://mirror:": invalid host or port)" + kExpected},
      {"https://mirror:0", start + R"("https://mirror:0": invalid host or port)" + kExpected},
      {"https://mirror:65536", start + R"("https://mirror:65536": invalid host or port)" + kExpected},
      {"https://mirror:84x3", start + R"("https://mirror:84x3": invalid host or port)" + kExpected},
      {"https://mirror:1:2", start + R"("https://mirror:1:2": invalid host or port)" + kExpected},
      {"https://mir ror", start + R"("https://mir ror": invalid host or port)" + kExpected},
      {"https://mirror\n", start + R"("https://mirror\n": invalid host or port)" + kExpected},
      {"https://-mirror", start + R"("https://-mirror": invalid host or port)" + kExpected},
      {"https://fd00::7", start + R"("https://fd00::7": invalid host or port)" + kExpected},
      {"https://[fd00::7", start + R"("https://[fd00::7": invalid host or port)" + kExpected},
      {"https://[mirror]", start + R"("https://[mirror]": invalid host or port)" + kExpected},
      {"https://[fd00::7]8443", start + R"("https://[fd00::7]8443": invalid host or port)" + kExpected},
      // The part before "@" may be a password: never repeated.
      {"https://user:pa55@mirror",
       std::string("Invalid TALVORN_RELEASE_URL: a user name or password is not allowed") + kExpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ParseReleaseURL(c.value);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ReleaseSiteFromEnvironmentTest, UnsetMeansTheBuiltInHostAndSetMeansChecked) {
  ::unsetenv("TALVORN_RELEASE_URL");
  auto unset = ReleaseSiteFromEnvironment();
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, std::string("https://") + kReleaseHost);
  EXPECT_EQ(DefaultReleaseSite(), *unset);

  ::setenv("TALVORN_RELEASE_URL", "https://mirror.corp:8443", 1);
  auto set = ReleaseSiteFromEnvironment();
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "https://mirror.corp:8443");

  // Set but empty is a mistake, not "use the default".
  ::setenv("TALVORN_RELEASE_URL", "", 1);
  EXPECT_FALSE(ReleaseSiteFromEnvironment());
  ::unsetenv("TALVORN_RELEASE_URL");
}

}  // namespace
}  // namespace talvorn::installer
