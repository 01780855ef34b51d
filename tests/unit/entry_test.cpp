// The installer's command line, run as the built binary. Every case runs as
// an unprivileged user, so that none of them can get past the root check to
// a deployment on this machine.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "internal/base/build_settings.h"
#include "tests/support/test_support.h"

namespace talvorn {
namespace {

using testing::Describe;
using testing::kInstallerBinary;
using testing::RunProcess;

testing::ProcessResult RunUnprivileged(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  argv.push_back(kInstallerBinary);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

const std::string kVersionLine = std::string("Talvorn Linux Agent v") + Version + "\n";

const std::string kUsageBlock =
    std::string("Talvorn Linux Agent v") + Version +
    "\n"
    "\n"
    "Deploys the Linux host monitoring systemd service (hostmetrics, journald, process "
    "metrics).\n"
    "\n"
    "Usage: sudo talvorn-linux-agent --gateway <ip> --ou <uuid> [options]\n"
    "\n"
    "Required:\n"
    "  --gateway string       Gateway collector IP address\n"
    "  --ou string            Organizational unit (UUID)\n"
    "\n"
    "Optional:\n"
    "  --cluster-name string  Cluster/host group name (optional)\n"
    "  --version              Show version\n"
    "\n"
    "Requires root/sudo access.\n";

const std::string kListing = std::string("Usage of ") + kInstallerBinary +
                             ":\n"
                             "  -api-key-id string\n"
                             "    \tAPI key client ID (exchanges for gateway token automatically)\n"
                             "  -api-key-secret string\n"
                             "    \tAPI key client secret\n"
                             "  -cluster-name string\n"
                             "    \tCluster name (optional)\n"
                             "  -gateway string\n"
                             "    \tGateway IP address\n"
                             "  -ou string\n"
                             "    \tOrganizational Unit (UUID)\n"
                             "  -token string\n"
                             "    \tGateway JWT token for OIDC authentication (from Keycloak)\n"
                             "  -version\n"
                             "    \tShow version\n";

const std::string kRootRefusal =
    "[ERROR] Linux agent deployment requires root access. Please run with sudo.\n";

const std::string kNoGateway = "required option missing: --gateway\n";
const std::string kNoOU = "required option missing: --ou\n";

std::string Unexpected(const std::string& quoted) {
  return "unexpected argument: " + quoted + "\n" + kListing;
}

// A malformed command line ends with status 2 before the root check, so that
// it never gets near a deployment; run unprivileged, a case that slipped past
// would show as the root refusal instead.
TEST(CommandLineTest, Table) {
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      // The version line comes before every other check.
      {{"--version"}, kVersionLine, "", 0},
      {{"-version", "--gateway", "g"}, kVersionLine, "", 0},
      {{"--gateway", "g", "--ou", "o", "--version=true"}, kVersionLine, "", 0},
      {{"--version", "stray", "--bogus"}, kVersionLine, "", 0},
      // Run bare: the usage block on standard output, status 0.
      {{}, kUsageBlock, "", 0},
      // Arguments left after parsing stopped: the first of them, quoted,
      // then the listing, status 2.
      {{"install", "--gateway", "g", "--ou", "o"}, "", Unexpected(R"("install")"), 2},
      {{"--gateway", "g", "--ou", "o", "extra"}, "", Unexpected(R"("extra")"), 2},
      {{"--gateway", "g", "--ou", "o", "-"}, "", Unexpected(R"("-")"), 2},
      {{"--ou", "o", "-", "--gateway", "g"}, "", Unexpected(R"("-")"), 2},
      {{"--gateway", "g", "--ou", "o", "--", "--token", "t"}, "", Unexpected(R"("--token")"), 2},
      {{"--gateway", "g", "--", "--ou", "o"}, "", Unexpected(R"("--ou")"), 2},
      {{"--gateway", "gw", "--ou", "OU", "--cluster-name", "prod", "eu", "--token", "T"},
       "",
       Unexpected(R"("eu")"),
       2},
      {{"--gateway=x", "--ou=o", "--gateway=g", "extra", "--bogus"}, "", Unexpected(R"("extra")"), 2},
      {{"--gateway", "--ou", "o"}, "", Unexpected(R"("o")"), 2},
      {{"stray", "--help"}, "", Unexpected(R"("stray")"), 2},
      {{"stray"}, "", Unexpected(R"("stray")"), 2},
      {{"--gateway", "g", "--ou", "o", ""}, "", Unexpected(R"("")"), 2},
      {{"--gateway", "g", "--ou", "o", "prod\teu\x01\xff"}, "", Unexpected(R"("prod\teu\x01\xff")"), 2},
      // Arguments, but a required option missing or empty: a line for each,
      // then the usage block, all on standard error, status 2.
      {{"--"}, "", kNoGateway + kNoOU + kUsageBlock, 2},
      {{"--gateway", "g"}, "", kNoOU + kUsageBlock, 2},
      {{"--ou", "o", "--"}, "", kNoGateway + kUsageBlock, 2},
      {{"--gateway=", "--ou=o"}, "", kNoGateway + kUsageBlock, 2},
      {{"--gateway", "g", "--ou", ""}, "", kNoOU + kUsageBlock, 2},
      {{"--version=false", "--cluster-name", "c", "--token", "t"},
       "",
       kNoGateway + kNoOU + kUsageBlock,
       2},
      // Both given: the root check refuses an unprivileged user.
      {{"--gateway", "g", "--ou", "o"}, "", kRootRefusal, 1},
      {{"--gateway", "g", "--ou", "o", "--"}, "", kRootRefusal, 1},
      {{"-gateway=g", "-ou=not-a-uuid", "--token", "-t", "--cluster-name=c"}, "", kRootRefusal, 1},
      {{"--version=false", "--gateway", "g", "--ou", "o"}, "", kRootRefusal, 1},
      {{"--gateway", "--", "--ou", "-"}, "", kRootRefusal, 1},
      // Help requests: the listing on standard error, status 0.
      {{"--help"}, "", kListing, 0},
      {{"-h"}, "", kListing, 0},
      {{"--gateway", "g", "--ou", "o", "-help=1"}, "", kListing, 0},
      {{"--gateway", "g", "-h", "stray"}, "", kListing, 0},
      // Malformed command lines: message and listing, status 2, even with
      // the switch on.
      {{"--bogus"}, "", "flag provided but not defined: -bogus\n" + kListing, 2},
      {{"--version", "-x=1"}, "", "flag provided but not defined: -x\n" + kListing, 2},
      {{"---gateway", "g"}, "", "bad flag syntax: ---gateway\n" + kListing, 2},
      {{"--gateway", "g", "--ou"}, "", "flag needs an argument: -ou\n" + kListing, 2},
      {{"--version=maybe"},
       "",
       "invalid boolean value \"maybe\" for -version: parse error\n" + kListing,
       2},
      {{"--version=\t\x01"},
       "",
       "invalid boolean value \"\\t\\x01\" for -version: parse error\n" + kListing,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const auto r = RunUnprivileged(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
}  // namespace talvorn
