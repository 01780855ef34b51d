// HTTPS through libcurl: downloads from the release site and POSTs to the
// gateway.
#include "internal/net/https_client.h"

#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/unique_fd.h"
#include "internal/system/interrupt.h"

namespace talvorn::net {

using system::InterruptError;
using system::InterruptSignal;

namespace {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What arrives while the request runs: the answer's body, and the status of
// a final (non-1xx) answer once its header block is complete, which is the
// point from where a failure is a failure to read the answer.
struct Exchange {
  bool keep_body = true;
  std::string body;
  long status_in_line = 0;  // of the status line last seen
  long answered_status = 0;
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->keep_body) exchange->body.append(data, size * count);
  return size * count;
}

// "HTTP/1.1 401 Unauthorized" or "HTTP/2 401": the three digits after the
// first space, or 0.
long StatusOf(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (const char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::size_t WatchHeaders(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    exchange->status_in_line = StatusOf(line);
  } else if ((line == "\r\n" || line == "\n") && exchange->status_in_line >= 200) {
    exchange->answered_status = exchange->status_in_line;
  }
  return size * count;
}

// Called by libcurl at least once a second while the exchange runs: a
// non-zero answer ends it, as an interrupt must.
int AbortOnInterrupt(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return InterruptSignal() != 0 ? 1 : 0;
}

std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Sets options one after another; the first that libcurl refuses is kept
// as the error, and the rest are not tried.
class CurlOptions {
 public:
  explicit CurlOptions(CURL* handle) : handle_(handle) {}

  template <class Value>
  CurlOptions& Set(CURLoption option, const char* name, Value value) {
    if (failure_) return *this;
    if (const CURLcode code = curl_easy_setopt(handle_, option, value); code != CURLE_OK) {
      failure_ =
          Error(std::string("cannot set libcurl option ") + name + ": " + curl_easy_strerror(code));
    }
    return *this;
  }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  CURL* handle_;
  std::optional<Error> failure_;
};

// Exactly `proxy` ("" meaning none): libcurl would otherwise take one from
// https_proxy, HTTPS_PROXY, all_proxy or ALL_PROXY, and hosts to bypass from
// no_proxy or NO_PROXY, by rules of its own. The caller has already applied
// NO_PROXY.
void SetProxy(CurlOptions& options, const std::string& proxy) {
  options.Set(CURLOPT_PROXY, "PROXY", proxy.c_str()).Set(CURLOPT_NOPROXY, "NOPROXY", "");
}

std::unexpected<HttpsFailure> NoAnswer(Error cause) {
  return std::unexpected(HttpsFailure{.cause = std::move(cause), .status = 0});
}

}  // namespace

std::expected<HttpsAnswer, HttpsFailure> PostOverHttps(const HttpsPost& request) {
  std::unique_ptr<curl_slist, SlistCleanup> headers;
  for (const auto& line : request.headers) {
    if (line.find_first_of("\r\n") != std::string::npos) {
      return NoAnswer(Error("a request header holds a line break"));
    }
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer == nullptr) return NoAnswer(Error("out of memory"));
    // The first append makes the list; later ones return the same head.
    if (!headers) headers.reset(longer);
  }

  if (!CurlReady()) return NoAnswer(Error("cannot initialise libcurl"));
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return NoAnswer(Error("cannot initialise libcurl"));

  Exchange exchange;
  exchange.keep_body = request.keep_body;
  char detail[CURL_ERROR_SIZE] = {};
  const long limit_ms = static_cast<long>(request.limit.count());
  // Everything not set here (certificate checks against the system store)
  // is libcurl's default.
  CurlOptions options(curl.get());
  options.Set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", detail)
      .Set(CURLOPT_URL, "URL", request.url.c_str())
      .Set(CURLOPT_POST, "POST", 1L)
      .Set(CURLOPT_POSTFIELDS, "POSTFIELDS", request.body.data())
      .Set(CURLOPT_POSTFIELDSIZE_LARGE, "POSTFIELDSIZE_LARGE",
           static_cast<curl_off_t>(request.body.size()))
      .Set(CURLOPT_HTTPHEADER, "HTTPHEADER", headers.get())
      .Set(CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", 0L)
      .Set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", CollectBody)
      .Set(CURLOPT_WRITEDATA, "WRITEDATA", &exchange)
      .Set(CURLOPT_HEADERFUNCTION, "HEADERFUNCTION", WatchHeaders)
      .Set(CURLOPT_HEADERDATA, "HEADERDATA", &exchange)
      // A proxy's own answer to CONNECT is not the gateway's answer.
      .Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "SUPPRESS_CONNECT_HEADERS", 1L)
      // The installer's own signal handling stays its own; the limits are
      // kept without SIGALRM (name lookups run on a thread of their own).
      .Set(CURLOPT_NOSIGNAL, "NOSIGNAL", 1L)
      .Set(CURLOPT_NOPROGRESS, "NOPROGRESS", 0L)
      .Set(CURLOPT_XFERINFOFUNCTION, "XFERINFOFUNCTION", AbortOnInterrupt)
      .Set(CURLOPT_CONNECTTIMEOUT_MS, "CONNECTTIMEOUT_MS", limit_ms)
      .Set(CURLOPT_TIMEOUT_MS, "TIMEOUT_MS", limit_ms);
  SetProxy(options, request.proxy);
  if (const auto failure = options.failure()) return NoAnswer(*failure);

  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    Error cause(detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code)));
    if (code == CURLE_ABORTED_BY_CALLBACK && InterruptSignal() != 0) {
      cause = InterruptError();
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      cause = Error::Wrap("time limit of " + LimitText(request.limit) + " reached", cause);
    }
    return std::unexpected(HttpsFailure{.cause = std::move(cause), .status = exchange.answered_status});
  }

  long status = 0;
  if (const CURLcode info = curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
      info != CURLE_OK) {
    return NoAnswer(Error(std::string("cannot read the answer's status: ") + curl_easy_strerror(info)));
  }
  return HttpsAnswer{.status = status, .body = std::move(exchange.body)};
}

StallBounds ReleaseStallBounds() {
  StallBounds bounds{.connect = std::chrono::seconds(30), .idle = std::chrono::seconds(60)};
  if (const char* test = std::getenv("TALVORN_TEST_STALL_SECONDS"); test != nullptr) {
    char* end = nullptr;
    const long seconds = std::strtol(test, &end, 10);
    if (end != test && *end == '\0' && seconds > 0 && seconds <= 3600) {
      bounds.connect = bounds.idle = std::chrono::seconds(seconds);
    }
  }
  return bounds;
}

namespace {

// The state of one download, shared with libcurl's callbacks.
struct Transfer {
  const HttpsDownload* request = nullptr;
  int fd = -1;
  int write_errno = 0;
  bool stalled = false;
  std::chrono::steady_clock::time_point last_data;
};

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  std::size_t written = 0;
  while (written < total) {
    const ssize_t n = ::write(transfer->fd, data + written, total - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      transfer->write_errno = n < 0 ? errno : EIO;
      return 0;  // libcurl ends the transfer with a write error
    }
    written += static_cast<std::size_t>(n);
  }
  transfer->last_data = std::chrono::steady_clock::now();
  return total;
}

// Header lines count as data too: a server that answers slowly but steadily
// is not stalled.
std::size_t NoteHeader(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_data = std::chrono::steady_clock::now();
  return size * count;
}

int WatchTransfer(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (InterruptSignal() != 0) return 1;
  if (std::chrono::steady_clock::now() - transfer->last_data > transfer->request->bounds.idle) {
    transfer->stalled = true;
    return 1;
  }
  if (transfer->request->progress) {
    transfer->request->progress(static_cast<std::uint64_t>(received > 0 ? received : 0),
                                static_cast<std::uint64_t>(total > 0 ? total : 0));
  }
  return 0;
}

std::string Seconds(std::chrono::seconds limit) { return std::to_string(limit.count()) + " s"; }

}  // namespace

Result<> DownloadOverHttps(const HttpsDownload& download) {
  if (!CurlReady()) return Fail("cannot initialise libcurl");
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return Fail("cannot initialise libcurl");

  Transfer transfer;
  transfer.request = &download;
  UniqueFd file(::open(download.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return Fail(SystemError("open", download.path, errno));
  transfer.fd = file.get();
  transfer.last_data = std::chrono::steady_clock::now();

  char detail[CURL_ERROR_SIZE] = {};
  CurlOptions options(curl.get());
  options.Set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", detail)
      .Set(CURLOPT_URL, "URL", download.url.c_str())
      .Set(CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", 1L)
      .Set(CURLOPT_FAILONERROR, "FAILONERROR", 1L)
      .Set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", WriteToFile)
      .Set(CURLOPT_WRITEDATA, "WRITEDATA", &transfer)
      .Set(CURLOPT_HEADERFUNCTION, "HEADERFUNCTION", NoteHeader)
      .Set(CURLOPT_HEADERDATA, "HEADERDATA", &transfer)
      .Set(CURLOPT_NOPROGRESS, "NOPROGRESS", 0L)
      .Set(CURLOPT_XFERINFOFUNCTION, "XFERINFOFUNCTION", WatchTransfer)
      .Set(CURLOPT_XFERINFODATA, "XFERINFODATA", &transfer)
      .Set(CURLOPT_NOSIGNAL, "NOSIGNAL", 1L)
      .Set(CURLOPT_CONNECTTIMEOUT_MS, "CONNECTTIMEOUT_MS",
           static_cast<long>(std::chrono::milliseconds(download.bounds.connect).count()));
  SetProxy(options, download.proxy);
  if (const auto failure = options.failure()) return Fail(*failure);

  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    const std::string text = detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK && InterruptSignal() != 0) return Fail(InterruptError());
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stalled) {
      return Fail("no data received for " + Seconds(download.bounds.idle));
    }
    if (code == CURLE_WRITE_ERROR && transfer.write_errno != 0) {
      return Fail(SystemError("write", download.path, transfer.write_errno));
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
      return Fail("the server answered with HTTP status " + std::to_string(status));
    }
    // The only time limit libcurl itself keeps here is the connection's.
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return Fail("no connection within " + Seconds(download.bounds.connect) + ": " + text);
    }
    return Fail(text);
  }
  if (const int e = file.Close(); e != 0) return Fail(SystemError("close", download.path, e));
  return {};
}

}  // namespace talvorn::net
