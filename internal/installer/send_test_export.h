#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/net/proxy.h"

namespace talvorn::installer {

// How long the test export may take, from name lookup to the last byte of
// the gateway's answer.
inline constexpr std::chrono::milliseconds kTestExportTimeLimit = std::chrono::seconds(5);

// Sends one empty OTLP/HTTP metrics export, as the collector sends its own
// but with no data: POST https://GATEWAY/v1/metrics, "Content-Type:
// application/json", the body {}, and "Authorization: Bearer TOKEN" when
// `token` is not empty (no such header otherwise). The server is verified
// against the host's trusted authorities, the connection goes through
// `proxy` when UsesProxy says so for the gateway, no redirect is followed, and
// `limit` bounds the whole exchange. Returns the status of the gateway's
// answer once its header block has arrived, or why no answer came (see
// PostOverHttps). Prints nothing; no error text holds the token.
[[nodiscard]] Result<long> SendTestExport(const std::string& gateway, const std::string& token,
                                          std::chrono::milliseconds limit = kTestExportTimeLimit,
                                          const net::ProxySettings& proxy = {});

// The one line, without its line feed, that reports a test export's
// outcome; `with_token` tells whether the export carried a token:
//   Gateway accepted a test export from this host                 (2xx)
//   Warning: Gateway refused this host's token (HTTP N)           (401, 403)
//   Warning: Gateway requires a token and none was given (HTTP N) (401, 403)
//   Warning: Gateway answered a test export with HTTP N           (any other)
//   Warning: Gateway did not answer a test export: REASON
// The first two warnings name a fault of this host's credentials; the
// others, of the gateway or the way to it.
[[nodiscard]] std::string DescribeTestExport(const Result<long>& outcome, bool with_token);

}  // namespace talvorn::installer
