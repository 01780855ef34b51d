#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace talvorn::installer {

// One HTTPS POST as the installer sends it to the gateway, through libcurl:
// the server is verified against the host's trusted authorities, proxies
// come from the environment, and no redirect is followed (a 3xx status is an
// answer like any other).
struct HttpsPost {
  std::string url;
  std::string body;
  // Header lines ("Name: value") sent besides libcurl's own (Host, Accept,
  // Content-Length). A line holding a carriage return or a line feed is
  // refused before anything is sent.
  std::vector<std::string> headers;
  // Bounds connection set-up and the whole exchange, from name lookup to the
  // last byte of the answer.
  std::chrono::milliseconds limit{};
  // False: the answer's body is read and dropped, never held in memory.
  bool keep_body = true;
};

// The final (non-1xx) answer: its status and, with keep_body, its whole body.
struct HttpsAnswer {
  long status = 0;
  std::string body;
};

// Why an exchange did not complete. `status` is the status of a final answer
// whose header block had arrived in full before the failure (its body then
// broke off or ran out of time), and 0 when no answer had arrived.
struct HttpsFailure {
  Error cause;
  long status = 0;
};

// Sends `request` and waits for the whole answer. The failure's cause is
// libcurl's own description ("Could not resolve host: NAME", "SSL
// certificate problem: ...", "Failed to connect to ..."), prefixed with
// "time limit of 5s reached: " when the limit cut the exchange; or
//   cannot initialise libcurl
//   cannot set libcurl option NAME: ...
//   a request header holds a line break
// It never holds a header or the request body, so a credential in either
// stays out of every message.
[[nodiscard]] std::expected<HttpsAnswer, HttpsFailure> PostOverHttps(const HttpsPost& request);

}  // namespace talvorn::installer
