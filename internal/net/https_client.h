#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace talvorn::net {

// One HTTPS POST as the installer sends it to the gateway, through libcurl:
// the server is verified against the host's trusted authorities, the proxy
// is the one named in `proxy` (never one from the environment), and no
// redirect is followed (a 3xx status is an answer like any other).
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
  // The proxy to go through ("http[s]://[USER[:PASSWORD]@]HOST[:PORT]"), or
  // empty for a direct connection whatever the environment names.
  std::string proxy;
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
// "time limit of 5s reached: " when the limit cut the exchange; an
// interrupt (interrupt.h) ends it within about a second with the cause
// "interrupted by SIGINT" (SIGTERM, SIGHUP); or
//   cannot initialise libcurl
//   cannot set libcurl option NAME: ...
//   a request header holds a line break
// It never holds a header or the request body, so a credential in either
// stays out of every message.
[[nodiscard]] std::expected<HttpsAnswer, HttpsFailure> PostOverHttps(const HttpsPost& request);

// How long a transfer that must not hang may wait: for a connection (name
// lookup, TCP and TLS), and for data (nothing at all received).
struct StallBounds {
  std::chrono::seconds connect;
  std::chrono::seconds idle;
};

// The bounds of the release downloads and the local health probe: 30 s to
// connect and 60 s without data. A slow transfer that keeps moving is never
// cut. For tests only, TALVORN_TEST_STALL_SECONDS=N (a positive number of
// seconds) sets both to N.
StallBounds ReleaseStallBounds();

// One download to a file through libcurl: redirects are followed (through
// the same proxy, or none), the server is verified against the host's
// trusted authorities, the proxy is the one named in `proxy`.
struct HttpsDownload {
  std::string url;
  std::string path;  // created (mode 0644 less the umask) or truncated
  StallBounds bounds;
  // Called with the bytes received so far and the total the server
  // announced (0 while unknown) as data arrives, and at least once a second.
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
  // As HttpsPost::proxy.
  std::string proxy;
};

// Fetches `download.url` into `download.path`. Errors read
//   the server answered with HTTP status N       (400 and above)
//   no data received for 60 s
//   no connection within 30 s: <libcurl's description>
//   interrupted by SIGINT (SIGTERM, SIGHUP)      (within about a second)
//   open PATH: ..., write PATH: ..., close PATH: ...
//   or libcurl's description ("Could not resolve host: NAME", ...).
// On failure the file may hold part of the content.
[[nodiscard]] Result<> DownloadOverHttps(const HttpsDownload& download);

}  // namespace talvorn::net
