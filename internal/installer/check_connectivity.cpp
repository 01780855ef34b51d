// The checkConnectivity step: one probe of the gateway's OTLP endpoint,
// reported as a warning only.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/installer/systemd_installer.h"
#include "internal/net/proxy.h"
#include "internal/system/interrupt.h"
#include "internal/system/runner.h"

namespace talvorn::installer {

using net::CurlProxy;
using net::CurlProxyFor;
using system::CommandResult;
using system::InterruptSignal;
using system::RunCommand;

namespace {

// A standard OTLP/HTTP receiver answers a GET without credentials with 405
// (it takes only POST), or with 401 when it requires a bearer token (it
// checks credentials before the method). Either answer, over a verified TLS
// connection, shows that the endpoint exists; whether this host's
// credentials work is the test export's question.
bool AnswersAsAReceiver(const std::string& status_code) {
  return status_code == "401" || status_code == "405";
}

}  // namespace

void SystemdInstaller::checkConnectivity() {
  std::printf("Testing connectivity to gateway collector...\n");
  const std::string url = "https://" + config.Gateway + "/v1/metrics";
  // The limit covers the whole probe; curl writes only the status code, with
  // no line end, and its complaints go nowhere. The address is the user's
  // text: --globoff keeps curl from reading braces and brackets in it as a
  // pattern of several addresses. The proxy is the collector's, by its rule;
  // "-q" (first) keeps a curlrc from naming another.
  const CurlProxy proxy = CurlProxyFor(config.Proxy, url);
  std::vector<std::string> args = {"5",         "curl", "-q",           "-s",     "-o",
                                   "/dev/null", "-w",   "%{http_code}", "--fail", "--globoff"};
  args.insert(args.end(), proxy.arguments.begin(), proxy.arguments.end());
  args.push_back(url);
  const CommandResult probe =
      RunCommand("timeout", args,
                 {.discard_stderr = true, .stop_on_interrupt = true, .environment = proxy.environment});
  if (InterruptSignal() != 0) return;  // the run ends with the interrupt
  // The code as curl wrote it, in front of the verdict line.
  std::fwrite(probe.text.data(), 1, probe.text.size(), stdout);
  if (probe.status || AnswersAsAReceiver(probe.text)) {
    std::printf("Gateway OTLP endpoint is reachable at https://%s\n", config.Gateway.c_str());
  } else {
    std::printf("Warning: Cannot reach gateway OTLP endpoint at https://%s\n", config.Gateway.c_str());
    std::printf("Warning: Ensure the gateway DNS and TLS are configured correctly\n");
  }
}

}  // namespace talvorn::installer
