// The program: command line, version, usage, root check, deployment, status.
#include "internal/cli/entry.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include "internal/base/build_settings.h"
#include "internal/base/quote.h"
#include "internal/cli/environment_secrets.h"
#include "internal/cli/flags.h"
#include "internal/installer/collector_version.h"
#include "internal/installer/config.h"
#include "internal/installer/preflight.h"
#include "internal/installer/release_site.h"
#include "internal/installer/secret_words.h"
#include "internal/installer/systemd_installer.h"
#include "internal/net/proxy.h"
#include "internal/system/interrupt.h"
#include "internal/system/run_lock.h"

namespace talvorn::cli {
namespace {

std::string UsageBlock() {
  return std::string("Talvorn Linux Agent v") + Version +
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
}

// Standard error carries a few lines between the progress lines on standard
// output; flushing first keeps them in order when both go to one file.
void PrintError(const std::string& text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
}

// Answers a command line that asks for no deployment or cannot make one:
// prints the option listing (help), the version, the usage block (run bare)
// or the refusal (malformed options, a stray argument, a required option
// missing) and returns the exit status. Nothing, and prints nothing, when
// the command line names a deployment.
std::optional<int> AnswerWithoutDeploying(const ParseResult& parsed, const std::vector<std::string>& args,
                                          const std::string& program) {
  switch (parsed.outcome) {
    case ParseResult::Outcome::kHelp: PrintError(OptionListing(program)); return 0;
    case ParseResult::Outcome::kError:
      PrintError(parsed.message + "\n" + OptionListing(program));
      return 2;
    case ParseResult::Outcome::kOk: break;
  }
  const Options& options = parsed.options;

  if (options.version) {
    std::printf("Talvorn Linux Agent v%s\n", Version);
    return 0;
  }

  // Whatever parsing left over was meant for the program: a badly quoted
  // value or a stray word would otherwise drop every option after it.
  if (parsed.rest < args.size()) {
    PrintError("unexpected argument: " + Quote(args[parsed.rest]) + "\n" + OptionListing(program));
    return 2;
  }

  if (options.gateway.empty() || options.ou.empty()) {
    // Run bare, the program is asked what it does. Anything else without
    // both required options is a mistake that a calling script must see.
    if (args.empty()) {
      std::fputs(UsageBlock().c_str(), stdout);
      return 0;
    }
    std::string missing;
    if (options.gateway.empty()) missing += "required option missing: --gateway\n";
    if (options.ou.empty()) missing += "required option missing: --ou\n";
    PrintError(missing + UsageBlock());
    return 2;
  }
  return std::nullopt;
}

// The settings a run takes from its environment besides the secrets.
struct RunEnvironment {
  std::string release_site;
  std::string collector_version;
  net::ProxySettings proxy;
  std::vector<std::string> secret_words;
};

// Reads and checks the release site, the collector's release, the proxy
// (which the collector will use too) and the added sensitive words; the
// error is the first one's,
// unwrapped. Touches nothing.
Result<RunEnvironment> CheckedRunEnvironment() {
  auto release_site = installer::ReleaseSiteFromEnvironment();
  if (!release_site) return Fail(release_site.error());
  auto collector_version = installer::CollectorVersionFromEnvironment();
  if (!collector_version) return Fail(collector_version.error());
  auto proxy = net::ProxyFromEnvironment();
  if (!proxy) return Fail(proxy.error());
  auto secret_words = installer::SecretWordsFromEnvironment();
  if (!secret_words) return Fail(secret_words.error());
  return RunEnvironment{.release_site = std::move(*release_site),
                        .collector_version = std::move(*collector_version),
                        .proxy = std::move(*proxy),
                        .secret_words = std::move(*secret_words)};
}

// The run's settings: the command line's options, the secrets taken from the
// environment and the checked environment (the collector release among it),
// with the built-in folders.
installer::Config RunConfig(const Options& options, const EnvironmentSecrets& from_environment,
                            const RunEnvironment& environment) {
  return installer::Config{
      .Gateway = options.gateway,
      .OU = options.ou,
      .ClusterName = options.cluster_name,
      .CollectorVersion = environment.collector_version,
      .ReleaseSite = environment.release_site,
      .InstallDir = std::string(installer::kDefaultInstallDir),
      .ConfigDir = std::string(installer::kDefaultConfigDir),
      // A non-empty value on the command line wins over the environment's.
      .GatewayToken = !options.token.empty() ? options.token : from_environment.gateway_token,
      .APIKeyID = options.api_key_id,
      .APIKeySecret =
          !options.api_key_secret.empty() ? options.api_key_secret : from_environment.api_key_secret,
      .Proxy = environment.proxy,
      .SecretWords = environment.secret_words,
  };
}

// Prints the banner, runs every step and prints the outcome; returns the
// exit status (0, or 1 when a step failed).
int RunDeployment(installer::Config& config) {
  std::printf("[INFO] Talvorn Linux Agent v%s\n", Version);
  std::printf("%s\n", std::string(50, '=').c_str());
  std::printf("\n");

  auto systemd_installer = installer::NewSystemdInstaller(config);
  if (auto deployed = systemd_installer.Deploy(); !deployed) {
    PrintError("[ERROR] Deployment failed: " + deployed.error().message() + "\n");
    return 1;
  }
  std::printf("[INFO] Linux host monitoring agent deployed successfully!\n");
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  // Before anything else: no program this run starts may inherit them.
  const EnvironmentSecrets from_environment = TakeSecretsFromEnvironment();

  // Line by line even into a file or pipe, so that a reader sees progress as
  // it happens and the lines of the programs the steps run fall in place.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = ParseOptions(args);
  // The values now live in `parsed`; the copies in the argument memory are
  // readable by every local user (ps, /proc/PID/cmdline) until we exit.
  HideSecrets(argc, argv, parsed.secrets);
  if (auto status = AnswerWithoutDeploying(parsed, args, program)) return *status;

  if (::geteuid() != 0) {
    PrintError("[ERROR] Linux agent deployment requires root access. Please run with sudo.\n");
    return 1;
  }

  // The environment is checked before anything is printed or touched: a
  // mistyped mirror must not leave a half-made host behind.
  auto environment = CheckedRunEnvironment();
  if (!environment) {
    PrintError("[ERROR] " + environment.error().message() + "\n");
    return 1;
  }

  // Before anything on the host is touched: one run at a time, and an
  // interrupt from here on ends the run between steps.
  auto lock = system::RunLock::Acquire(installer::kRunLockFile);
  if (!lock) {
    PrintError("[ERROR] Deployment failed: " + lock.error().message() + "\n");
    return 1;
  }
  system::CatchInterrupts();

  // A host that could never run the agent is told so while it is untouched.
  if (auto fit = installer::CheckHostCanTakeAgent(); !fit) {
    PrintError("[ERROR] Deployment failed: " + fit.error().message() + "\n");
    return 1;
  }

  installer::Config config = RunConfig(parsed.options, from_environment, *environment);
  return RunDeployment(config);
}

}  // namespace talvorn::cli
