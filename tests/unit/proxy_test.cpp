#include "internal/net/proxy.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace talvorn::net {
namespace {

using talvorn::testing::ErrorText;

constexpr const char* kVariables[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// Sets the four variables for one case (nullptr: unset) and puts back what
// was there before when it goes.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<const char*>& values) {
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
      const char* before = std::getenv(kVariables[i]);
      saved_.push_back(before == nullptr ? std::nullopt : std::optional<std::string>(before));
      Set(kVariables[i], values[i]);
    }
  }
  ~ProxyEnvironment() {
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
      const std::optional<std::string>& saved = saved_[i];
      Set(kVariables[i], saved.has_value() ? saved->c_str() : nullptr);
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static void Set(const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST(ProxyFromEnvironmentTest, UpperCaseFirstAndEmptyCountsAsUnset) {
  struct Case {
    const char* label;
    std::vector<const char*> env;  // HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy
    std::string outcome;           // "url | no_proxy" or the error
  };
  const Case cases[] = {
      {"nothing set", {nullptr, nullptr, nullptr, nullptr}, " | "},
      {"upper case wins",
       {"http://up:3128", "http://low:3128", "a.example", "b.example"},
       "http://up:3128 | a.example"},
      {"lower case alone",
       {nullptr, "http://low:3128", nullptr, "b.example"},
       "http://low:3128 | b.example"},
      {"empty upper case falls through",
       {"", "http://low:3128", "", "b.example"},
       "http://low:3128 | b.example"},
      {"both empty: no proxy", {"", "", "a.example", nullptr}, " | "},
      {"no_proxy without a proxy is dropped", {nullptr, nullptr, "a.example", "b.example"}, " | "},
      {"NO_PROXY passed on as it is",
       {"https://ops:p%40ss@proxy.corp:8443/", nullptr, " .corp , 10.0.0.0/8,*", nullptr},
       "https://ops:p%40ss@proxy.corp:8443/ |  .corp , 10.0.0.0/8,*"},
      {"malformed upper case named",
       {"proxy.corp:3128", "http://low:3128", nullptr, nullptr},
       "Invalid proxy setting HTTPS_PROXY: it must start with http:// or https://"},
      {"malformed lower case named",
       {nullptr, "socks5://low:1080", nullptr, nullptr},
       "Invalid proxy setting https_proxy: it must start with http:// or https://"},
      {"upper case checked even when lower is fine",
       {"http://ops:s3cret@proxy:99999", "http://low:3128", nullptr, nullptr},
       "Invalid proxy setting HTTPS_PROXY: invalid host or port"},
      {"a line break in no_proxy",
       {nullptr, "http://low:3128", "", "a\nb"},
       "Invalid proxy setting no_proxy: a line break is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProxyEnvironment env(c.env);
    const auto proxy = ProxyFromEnvironment();
    EXPECT_EQ(proxy ? proxy->url + " | " + proxy->no_proxy : proxy.error().message(), c.outcome);
  }
}

TEST(CheckProxyURLTest, AcceptsHttpAndHttpsWithOptionalUserPasswordAndPort) {
  const char* valid[] = {
      "http://proxy",
      "http://proxy.corp.example:3128",
      "http://proxy.corp.example:3128/",
      "https://proxy.corp.example",
      "http://10.0.0.1:8080",
      "http://[fd00::1]:3128",
      "http://ops@proxy:3128",
      "http://ops:s3cret@proxy:3128",
      "http://ops:@proxy:3128",
      "http://ops:p%40ss%2Fw:rd!$&'()*+,;=-._~@proxy:3128",
      "http://DOMAIN%5Cuser:pw@proxy",
  };
  for (const char* value : valid) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ErrorText(CheckProxyURL(value)), "<none>");
  }
}

TEST(CheckProxyURLTest, RefusesWithAReasonThatNeverRepeatsTheValue) {
  struct Case {
    const char* value;
    const char* reason;
  };
  const Case cases[] = {
      {"proxy.corp:3128", "it must start with http:// or https://"},
      {"HTTP://proxy", "it must start with http:// or https://"},
      {"socks5://proxy:1080", "it must start with http:// or https://"},
      {" http://proxy", "it must start with http:// or https://"},
      {"http://proxy:3128/path", "a path, query or fragment is not allowed"},
      {"http://proxy//", "a path, query or fragment is not allowed"},
      {"http://proxy?x=1", "a path, query or fragment is not allowed"},
      {"http://proxy#f", "a path, query or fragment is not allowed"},
      {"http://:s3cret@proxy", "the user name is empty"},
      {"http://@proxy", "the user name is empty"},
      {"http://ops:s3c@ret@proxy", "an @ in a user name or password must be written %40"},
      {"http://ops:s3c/ret@proxy",
       "a user name or password holds a character that must be percent-encoded"},
      {"http://ops:s3c ret@proxy",
       "a user name or password holds a character that must be percent-encoded"},
      {"http://ops:s3cret%4@proxy",
       "a user name or password holds a character that must be percent-encoded"},
      {"http://ops:s3cret%zz@proxy",
       "a user name or password holds a character that must be percent-encoded"},
      {"http://", "invalid host or port"},
      {"http://ops:s3cret@", "invalid host or port"},
      {"http://proxy:", "invalid host or port"},
      {"http://proxy:0", "invalid host or port"},
      {"http://proxy:65536", "invalid host or port"},
      {"http://proxy:port", "invalid host or port"},
      {"http://pro_xy", "invalid host or port"},
      {"http://[fd00::1", "invalid host or port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ErrorText(CheckProxyURL(c.value)), c.reason);
  }
}

TEST(MaskProxyPasswordTest, OnlyThePasswordIsReplaced) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://ops:s3cret@proxy.corp.example:3128", "http://ops:***@proxy.corp.example:3128"},
      {"https://ops:p%40ss:w@proxy/", "https://ops:***@proxy/"},
      {"http://ops:@proxy", "http://ops:***@proxy"},
      {"http://ops@proxy:3128", "http://ops@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://[fd00::1]:3128", "http://[fd00::1]:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MaskProxyPassword(c.url), c.shown);
  }
}

// The rule of the collector's HTTP client, where it differs from libcurl's
// and curl's own reading of the same variables.
TEST(UsesProxyTest, NoProxyAsTheCollectorReadsIt) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool proxied;
  };
  const Case cases[] = {
      {"", "https://gw.example:4318/v1/metrics", true},
      // A name matches itself and its subdomains, never a mere suffix.
      {"gw.example", "https://gw.example:4318/v1/metrics", false},
      {"example", "https://gw.example/v1/metrics", false},
      {"w.example", "https://gw.example/v1/metrics", true},
      {"GW.Example", "https://gw.EXAMPLE/x", false},
      // A leading dot (or "*.") matches subdomains only: libcurl also
      // matches the name itself.
      {".example", "https://gw.example/x", false},
      {".gw.example", "https://gw.example/x", true},
      {"*.gw.example", "https://gw.example/x", true},
      {"*.example", "https://gw.example/x", false},
      // A port limits the entry to it; the URL's port defaults to 443.
      // libcurl never matches an entry with a port.
      {"gw.example:4318", "https://gw.example:4318/x", false},
      {"gw.example:443", "https://gw.example:4318/x", true},
      {"gw.example:443", "https://gw.example/x", false},
      // "*" anywhere in the list turns the proxy off: for libcurl, only when
      // it is the whole value.
      {"a.example, *", "https://gw.example/x", false},
      {"*", "https://gw.example/x", false},
      {"*gw.example", "https://gw.example/x", true},
      // Blanks around entries, empty entries.
      {" ,, other.example , gw.example ", "https://gw.example/x", false},
      {"gw.example other.example", "https://gw.example/x", true},
      // Addresses and blocks; names never match addresses.
      {"10.1.2.3", "https://10.1.2.3:4318/x", false},
      {"10.1.2.3:4318", "https://10.1.2.3:4318/x", false},
      {"10.1.2.3:443", "https://10.1.2.3:4318/x", true},
      {"10.0.0.0/8", "https://10.1.2.3/x", false},
      {"10.0.0.0/16", "https://10.1.2.3/x", true},
      {"10.0.0.0/33", "https://10.1.2.3/x", true},
      {"1.2.3", "https://10.1.2.3/x", true},
      {"10.0.0.0/8", "https://ten.example/x", true},
      {"fd00::/8", "https://[fd00::7]:4318/x", false},
      {"fd00::7", "https://[fd00::7]:4318/x", false},
      {"[fd00::7]:4318", "https://[fd00::7]:4318/x", false},
      {"::ffff:0:0/96", "https://10.1.2.3/x", true},
      {"10.1.2.3", "https://[::ffff:10.1.2.3]/x", false},
      // The collector never sends its own host's traffic to a proxy.
      {"", "http://localhost:13133/", false},
      {"", "https://LOCALHOST/x", false},
      {"", "https://127.0.0.2:4318/x", false},
      {"", "https://[::1]/x", false},
      {"", "https://localhost.example/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("NO_PROXY=") + c.no_proxy + " " + c.url);
    const ProxySettings proxy{.url = "http://proxy:3128", .no_proxy = c.no_proxy};
    EXPECT_EQ(UsesProxy(proxy, c.url), c.proxied);
    EXPECT_EQ(LibcurlProxy(proxy, c.url), c.proxied ? "http://proxy:3128" : "");
  }
  EXPECT_FALSE(UsesProxy(ProxySettings{}, "https://gw.example/x"));
}

// The address, password and all, reaches curl through its environment and
// never through its argument list.
TEST(CurlProxyForTest, ProxiedThroughTheEnvironmentDirectThroughAnArgument) {
  const ProxySettings proxy{.url = "http://ops:s3cret@proxy:3128", .no_proxy = "direct.example"};
  const struct {
    const char* label;
    ProxySettings proxy;
    std::string url;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  } cases[] = {
      {"listed in NO_PROXY", proxy, "https://direct.example/v1/metrics", {"--proxy", ""}, {}},
      {"proxied",
       proxy,
       "https://gw.example/v1/metrics",
       {"--noproxy", ""},
       {"https_proxy=http://ops:s3cret@proxy:3128"}},
      {"no proxy set", ProxySettings{}, "https://gw.example/v1/metrics", {"--proxy", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CurlProxy curl = CurlProxyFor(c.proxy, c.url);
    EXPECT_EQ(curl.arguments, c.arguments);
    EXPECT_EQ(curl.environment, c.environment);
  }
}

}  // namespace
}  // namespace talvorn::net
