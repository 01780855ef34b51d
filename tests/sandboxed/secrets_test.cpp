// The values of --token and --api-key-secret must not be readable in the
// installer's command line (ps, /proc/PID/cmdline) while it runs.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace talvorn {
namespace {

using namespace talvorn::testing;

std::string CommandLineText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += arg + '\0';
  return text;
}

// On a fresh host the first program the deployment starts is chown, on the
// new entity file: a stand-in chown records its parent's (the installer's)
// command line as every local user can read it. The download then fails
// (the sandbox reaches no release site), so that nothing more happens.
TEST(SecretsTest, TokenAndKeySecretAreHiddenFromTheProcessList) {
  RequireLightSandbox();
  InstallStandIn("chown", "cat /proc/$PPID/cmdline > /tmp/installer-cmdline");

  const std::vector<std::string> argv = {
      kInstallerBinary, "--token=tok-SECRET-0",  "--gateway",    "gw.example:4318",
      "--token",        "tok-SECRET-1",          "-ou",          "ou-1",
      "--api-key-id",   "key-id",                "-api-key-secret=sec-SECRET-2",
      "--cluster-name", "--token",               "--"};
  const auto r = RunProcess(argv);

  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("[ERROR] Deployment failed: failed to download binary: "))
      << r.err;
  // Same length, same places: only the secret values turned into x's. The
  // cluster name "--token" is not a secret, and the closing "--" stays.
  const std::vector<std::string> hidden = {
      kInstallerBinary, "--token=xxxxxxxxxxxx",  "--gateway",    "gw.example:4318",
      "--token",        "xxxxxxxxxxxx",          "-ou",          "ou-1",
      "--api-key-id",   "key-id",                "-api-key-secret=xxxxxxxxxxxx",
      "--cluster-name", "--token",               "--"};
  EXPECT_EQ(ReadFileOrDie("/tmp/installer-cmdline"), CommandLineText(hidden));
}

}  // namespace
}  // namespace talvorn
