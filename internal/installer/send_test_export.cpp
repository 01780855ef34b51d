// The sendTestExport step: one empty export that shows whether the gateway
// accepts this host's telemetry, reported on one line and never fatal.
#include "internal/installer/send_test_export.h"

#include <cstdio>
#include <string>

#include "internal/installer/systemd_installer.h"
#include "internal/net/https_client.h"
#include "internal/system/interrupt.h"

namespace talvorn::installer {

using net::HttpsPost;
using net::LibcurlProxy;
using net::PostOverHttps;
using net::ProxySettings;
using system::InterruptSignal;

// Passes on the status it obtains without judging it, so a refusal such as 403 is a value, while
// an error means that no status was obtained. DescribeTestExport does the judging.
Result<long> SendTestExport(const std::string& gateway, const std::string& token,
                            std::chrono::milliseconds limit, const ProxySettings& proxy) {
  // Built once, since the request and the proxy choice must refer to the same URL.
  const std::string url = "https://" + gateway + "/v1/metrics";
  // The answer's body is not kept because only the status is used below.
  HttpsPost request{.url = url,
                    .body = "{}",
                    .headers = {"Content-Type: application/json"},
                    .limit = limit,
                    .keep_body = false,
                    .proxy = LibcurlProxy(proxy, url)};
  if (!token.empty()) request.headers.push_back("Authorization: Bearer " + token);
  auto answer = PostOverHttps(request);
  if (answer) return answer->status;
  // An answer whose body then broke off still carries the gateway's verdict.
  if (answer.error().status != 0) return answer.error().status;
  // Status 0 means no status arrived, which leaves only the cause to report.
  return Fail(answer.error().cause);
}

// The failed outcome is handled first, because the status may be read only when there is one.
std::string DescribeTestExport(const Result<long>& outcome, bool with_token) {
  if (!outcome) return "Warning: Gateway did not answer a test export: " + outcome.error().message();
  const long status = *outcome;
  const std::string code = std::to_string(status);
  if (status >= 200 && status <= 299) return "Gateway accepted a test export from this host";
  if (status == 401 || status == 403) {
    return with_token ? "Warning: Gateway refused this host's token (HTTP " + code + ")"
                      : "Warning: Gateway requires a token and none was given (HTTP " + code + ")";
  }
  // Redirects end here too, as they are not followed: a 302 is reported as HTTP 302.
  return "Warning: Gateway answered a test export with HTTP " + code;
}

void SystemdInstaller::sendTestExport() {
  const Result<long> outcome =
      SendTestExport(config.Gateway, config.GatewayToken, kTestExportTimeLimit, config.Proxy);
  // Checked before printing, so that an export cut short by an interrupt is not reported as a
  // gateway problem.
  if (InterruptSignal() != 0) return;  // the run ends with the interrupt
  std::printf("%s\n", DescribeTestExport(outcome, !config.GatewayToken.empty()).c_str());
}

}  // namespace talvorn::installer
