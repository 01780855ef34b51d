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

using testing::kInstallerBinary;
using testing::RunProcess;

// Starts the installer directly for an ordinary user, and through setpriv when the tests run as
// root. setpriv replaces itself with the installer, so the streams and exit status collected are
// the installer's own.
testing::ProcessResult RunUnprivileged(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    // Changing the group with --regid makes setpriv ask what to do with the supplementary groups;
    // --clear-groups drops those inherited from root. The binary must be reachable and executable
    // for user 65534.
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  argv.push_back(kInstallerBinary);
  // The arguments follow the binary's path, where setpriv no longer reads options, so a case such
  // as --version reaches the installer and not setpriv.
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// Brackets keep argument borders and empty arguments visible in a failure: {"--gateway", "g"}
// becomes "[--gateway][g]", {"--gateway="} becomes "[--gateway=]", and an empty list gives an
// empty label.
std::string Describe(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += "[" + a + "]";
  return text;
}

// Built from the same Version constant as the build settings, so a version change needs no edit
// here.
const std::string kVersionLine = std::string("Talvorn Linux Agent v") + Version + "\n";

// This shorter help leaves out --token and the two API key options, which appear only in kListing.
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

// The heading repeats the path the program was started with, which is why kInstallerBinary is part
// of the expected text. Options are in alphabetical order with a single dash, and each description
// sits on its own line after four spaces and a tab.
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

// For an unprivileged run this text with status 1 means that the command line got through the
// parser and the required-option check.
const std::string kRootRefusal =
    "[ERROR] Linux agent deployment requires root access. Please run with sudo.\n";

// Rows fix the order of checks as well as the texts. "--version -x=1" ends with status 2, so a
// parse error wins over the version switch. "-ou=not-a-uuid" still ends in the root refusal, so
// the UUID's form is not looked at before that. In the same row "--token -t" takes "-t" as the
// token's value, not as an option.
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
      // A required option missing or empty: the usage block, status 0.
      {{}, kUsageBlock, "", 0},
      {{"--gateway", "g"}, kUsageBlock, "", 0},
      {{"--gateway=", "--ou=o"}, kUsageBlock, "", 0},
      {{"--gateway", "--ou", "o"}, kUsageBlock, "", 0},
      {{"install", "--gateway", "g", "--ou", "o"}, kUsageBlock, "", 0},
      {{"--gateway", "g", "--", "--ou", "o"}, kUsageBlock, "", 0},
      {{"--ou", "o", "-", "--gateway", "g"}, kUsageBlock, "", 0},
      // Both given: the root check refuses an unprivileged user.
      {{"--gateway", "g", "--ou", "o"}, "", kRootRefusal, 1},
      {{"-gateway=g", "-ou=not-a-uuid", "--token", "-t", "--cluster-name=c"}, "", kRootRefusal, 1},
      {{"--version=false", "--gateway", "g", "--ou", "o"}, "", kRootRefusal, 1},
      {{"--gateway=x", "--ou=o", "--gateway=g", "extra", "--bogus"}, "", kRootRefusal, 1},
      // Help requests: the listing on standard error, status 0.
      {{"--help"}, "", kListing, 0},
      {{"-h"}, "", kListing, 0},
      {{"--gateway", "g", "--ou", "o", "-help=1"}, "", kListing, 0},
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
    // Both streams are compared whole, so text sent to the wrong one fails twice. These are
    // EXPECTs, so a bad row does not keep later rows from running.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // A program killed by a signal reports 128 plus the signal number, which cannot pass for the
    // 0, 1 or 2 expected here.
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
}  // namespace talvorn
