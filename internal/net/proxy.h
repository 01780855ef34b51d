#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace talvorn::net {

// The HTTP proxy of a run: the one the installer's own HTTPS requests go
// through, and the one written for the collector, whose HTTP client reads
// HTTPS_PROXY and NO_PROXY from its environment.
struct ProxySettings {
  // "http://" or "https://", optionally "USER[:PASSWORD]@", HOST, optionally
  // ":PORT" and one trailing "/". Empty: no proxy.
  std::string url;
  // Hosts reached without the proxy, as found (the collector's syntax, see
  // UsesProxy). Empty: none. Only meaningful with a url.
  std::string no_proxy;
};

// The proxy in the installer's environment, by the collector's own rule:
// HTTPS_PROXY, else https_proxy; NO_PROXY, else no_proxy; an empty value
// counts as unset. No proxy leaves no_proxy empty too. Errors read
// "Invalid proxy setting VARIABLE: REASON", naming the variable the value
// came from, REASON as CheckProxyURL gives it (or "a line break is not
// allowed" for a NO_PROXY value); no error holds the value itself.
[[nodiscard]] Result<ProxySettings> ProxyFromEnvironment();

// Checks a proxy address. The error says what is wrong without repeating
// any part of the value:
//   it must start with http:// or https://
//   a path, query or fragment is not allowed
//   the user name is empty
//   an @ in a user name or password must be written %40
//   a user name or password holds a character that must be percent-encoded
//   invalid host or port
[[nodiscard]] Result<> CheckProxyURL(std::string_view value);

// `url` with its password, if any, replaced by "***":
// "http://ops:***@proxy.corp.example:3128". For a checked address.
std::string MaskProxyPassword(std::string_view url);

// Whether a request to `url` ("SCHEME://HOST[:PORT]...", the port defaulting
// to the scheme's) goes through `proxy`, by the rule of the collector's HTTP
// client (Go's net/http): never for "localhost" or a loopback address;
// NO_PROXY is a comma-separated list, white space around entries ignored
// (TrimSpace's, as Go trims them), where
//   *                   matches every host (only as an entry of its own),
//   ADDRESS/BITS        matches the IP addresses in that block,
//   ADDRESS             matches that IP address ([IPv6] or IPv6),
//   NAME                matches NAME and every name ending in ".NAME",
//   .NAME or *.NAME     matches the names ending in ".NAME", not NAME itself,
// and any entry but a block may end in ":PORT", then matching that port only.
// Names match without regard to case; names never match an IP address.
bool UsesProxy(const ProxySettings& proxy, std::string_view url);

// What makes a curl run take exactly `proxy`'s decision for `url`, whatever
// else is in the environment: the argument {"--proxy", ""} for a direct
// connection; else {"--noproxy", ""} with https_proxy set to the proxy
// address in the child's environment (curl reads it before HTTPS_PROXY and
// all_proxy), so that a password stays out of the argument list, which every
// local user can read. For https URLs. The caller also puts "-q" first, so
// that no curlrc names another proxy.
struct CurlProxy {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // NAME=VALUE entries for the child
};
CurlProxy CurlProxyFor(const ProxySettings& proxy, std::string_view url);

// The proxy libcurl is to use for `url`: the address, or "" for a direct
// connection (libcurl's own meaning of an empty CURLOPT_PROXY).
std::string LibcurlProxy(const ProxySettings& proxy, std::string_view url);

}  // namespace talvorn::net
