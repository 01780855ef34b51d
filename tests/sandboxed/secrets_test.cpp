// Named after the behaviour, not a source: it runs the built binary, and the
// behaviour spans flags.cpp (HideSecrets) and environment_secrets.cpp.
// The values of --token and --api-key-secret must not be readable in the
// installer's command line (ps, /proc/PID/cmdline) while it runs, and the
// same secrets handed over in the environment must reach no child program.
#include <cstdlib>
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

  const std::vector<std::string> argv = {kInstallerBinary,
                                         "--token=tok-SECRET-0",
                                         "--gateway",
                                         "gw.example:4318",
                                         "--token",
                                         "tok-SECRET-1",
                                         "-ou",
                                         "ou-1",
                                         "--api-key-id",
                                         "key-id",
                                         "-api-key-secret=sec-SECRET-2",
                                         "--cluster-name",
                                         "--token",
                                         "--"};
  const auto r = RunProcess(argv);

  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("[ERROR] Deployment failed: failed to download binary: ")) << r.err;
  // Same length, same places: only the secret values turned into x's. The
  // cluster name "--token" is not a secret, and the closing "--" stays.
  const std::vector<std::string> hidden = {kInstallerBinary,
                                           "--token=xxxxxxxxxxxx",
                                           "--gateway",
                                           "gw.example:4318",
                                           "--token",
                                           "xxxxxxxxxxxx",
                                           "-ou",
                                           "ou-1",
                                           "--api-key-id",
                                           "key-id",
                                           "-api-key-secret=xxxxxxxxxxxx",
                                           "--cluster-name",
                                           "--token",
                                           "--"};
  EXPECT_EQ(ReadFileOrDie("/tmp/installer-cmdline"), CommandLineText(hidden));
}

// The same run with both secrets in the environment (one of them twice, as
// a careless wrapper might pass it): the first child (chown) records its
// own environment and the installer's as other programs would read them
// from /proc. The run then ends at the download, which finds no release
// site in the sandbox.
TEST(SecretsTest, SecretsFromTheEnvironmentReachNoChildAndLeaveNoTrace) {
  RequireLightSandbox();
  InstallStandIn("chown",
                 "cat /proc/$$/environ > /tmp/chown-environ\n"
                 "cat /proc/$PPID/environ > /tmp/installer-environ\n"
                 "cat /proc/$PPID/cmdline > /tmp/installer-cmdline");

  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {
      std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
      "TALVORN_GATEWAY_TOKEN=tok-SECRET-env",
      "LANG=C",
      "TALVORN_API_KEY_SECRET=sec-SECRET-env",
      "TALVORN_GATEWAY_TOKEN=tok-SECRET-again",
  };
  const auto r = RunProcess(
      {kInstallerBinary, "--gateway", "gw.example:4318", "--ou", "ou-1", "--api-key-id", "key-id"}, &env);

  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("[ERROR] Deployment failed: failed to download binary: ")) << r.err;
  const std::string child = ReadFileOrDie("/tmp/chown-environ");
  EXPECT_NE(child.find("LANG=C"), std::string::npos) << "the rest is passed on";
  EXPECT_EQ(child.find("TALVORN_"), std::string::npos) << child;
  // The environment the installer started with keeps its entries, each
  // value overwritten in place.
  EXPECT_EQ(ReadFileOrDie("/tmp/installer-environ"),
            CommandLineText({env[0], "TALVORN_GATEWAY_TOKEN=xxxxxxxxxxxxxx", "LANG=C",
                             "TALVORN_API_KEY_SECRET=xxxxxxxxxxxxxx",
                             "TALVORN_GATEWAY_TOKEN=xxxxxxxxxxxxxxxx"}));
  EXPECT_EQ(ReadFileOrDie("/tmp/installer-cmdline").find("SECRET"), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace talvorn
