// The run's HTTP proxy: read from the environment as the collector reads
// it, checked, shown without its password, and applied to every request
// by the collector's own rule.
#include "internal/net/proxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/net/authority.h"

namespace talvorn::net {
namespace {

// The first of the two variables that holds a non-empty value, or nullptr.
const char* FirstSet(const char* upper, const char* lower, std::string* name) {
  // The upper-case name wins when both hold a value. A variable set to nothing counts as unset, so
  // the lower-case one is still tried; `name` is written only on success and tells the caller
  // which variable to blame.
  for (const char* variable : {upper, lower}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      *name = variable;
      return value;
    }
  }
  return nullptr;
}

// ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters, digits, "-._~", "!$&'()*+,;=" and ":" stand for themselves in a
// user name or password; "%" starts an escape of two hex digits.
bool ValidUserInfo(std::string_view info) {
  // "@", "/", "?" and "#" are absent because they would end or split the user info; they have to
  // arrive as escapes, "@" as "%40".
  static constexpr std::string_view kPlain = "-._~!$&'()*+,;=:";
  for (std::size_t i = 0; i < info.size(); ++i) {
    const char c = info[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kPlain.find(c) != std::string_view::npos) {
      continue;
    }
    // Both digits must lie inside the text: a trailing "%4" is refused. Skipping two here, plus
    // the loop's own step, moves past the whole escape.
    if (c == '%' && i + 2 < info.size() && IsHex(info[i + 1]) && IsHex(info[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// An IP address as Go's net package compares it: an IPv4 address and its
// IPv4-mapped IPv6 form are the same address.
struct IPAddress {
  // Tells the families apart, since 16 bytes alone could not: the unused tail of an IPv4 address
  // is zero, which is also a possible IPv6 value.
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
};

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  IPAddress ip;
  if (::inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), ip.bytes.begin())) {
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    ip.v4 = true;
  }
  return ip;
}

bool SameIP(const IPAddress& a, const IPAddress& b) { return a.v4 == b.v4 && a.bytes == b.bytes; }

bool IsLoopback(const IPAddress& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback;
}

// "ADDRESS/BITS" as a block of addresses. As in Go, the block's family is
// that of its text: an IPv4 address never falls in an IPv6 block.
struct Block {
  IPAddress base;
  unsigned bits = 0;
};

std::optional<Block> ParseBlock(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, slash);
  const std::string_view digits = text.substr(slash + 1);
  // Three digits are enough for 128 and keep the sum below 1000, so the check against 32 or 128
  // further down sees the true value.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned bits = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  Block block;
  const std::string copy(address);
  if (::inet_pton(AF_INET, copy.c_str(), block.base.bytes.data()) == 1) {
    block.base.v4 = true;
  } else if (::inet_pton(AF_INET6, copy.c_str(), block.base.bytes.data()) != 1) {
    return std::nullopt;
  }
  if (bits > (block.base.v4 ? 32u : 128u)) return std::nullopt;
  block.bits = bits;
  return block;
}

bool InBlock(const IPAddress& ip, const Block& block) {
  if (ip.v4 != block.base.v4) return false;
  for (unsigned bit = 0; bit < block.bits; ++bit) {
    const unsigned byte = bit / 8;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((ip.bytes[byte] & mask) != (block.base.bytes[byte] & mask)) return false;
  }
  return true;
}

// Go's net.SplitHostPort: "HOST:PORT" or "[HOST]:PORT", the port required
// (but not checked to be a number).
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    // More than one colon without brackets is a bare IPv6 address, not a host and port: "::1"
    // fails here. Both outputs have been written by then, so a caller must not use them after a
    // false result.
    if (host->find(':') != std::string_view::npos) return false;
  }
  return host->find_first_of("[]") == std::string_view::npos &&
         port->find_first_of("[]") == std::string_view::npos;
}

// The host (lower case, without brackets) and port a request to `url`
// connects to, the port defaulting to the scheme's.
void HostAndPort(std::string_view url, std::string* host, std::string* port) {
  std::string_view scheme;
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view name = authority;
  std::string_view number;
  // A trailing ":" followed by digits only (or nothing) is the port.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = authority.substr(colon + 1);
    // For "[::1]" the last colon is followed by "1]", which is not all digits, so the address
    // stays whole. "[::1]:8080" splits into "[::1]" and "8080".
    if (after.find_first_not_of("0123456789") == std::string_view::npos) {
      name = authority.substr(0, colon);
      number = after;
    }
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  *host = Lower(name);
  // An empty port ("host:") also gets the default, and any scheme other than http, or none, gives
  // 443. The port is therefore never empty when EntryMatches compares it.
  if (!number.empty()) {
    *port = std::string(number);
  } else {
    *port = Lower(scheme) == "http" ? "80" : "443";
  }
}

// Whether one NO_PROXY entry (trimmed, lower case, not "*") matches.
bool EntryMatches(std::string_view entry, const std::string& host, const std::string& port,
                  const std::optional<IPAddress>& ip) {
  // An entry that parses as a block is decided here. Host names are not resolved, so a name never
  // matches a block.
  if (const auto block = ParseBlock(entry)) return ip && InBlock(*ip, *block);
  std::string_view entry_host = entry;
  std::string_view entry_port;
  if (SplitHostPort(entry, &entry_host, &entry_port)) {
    if (entry_host.empty()) return false;  // malformed, ignored
  } else {
    // Undoes what the failed split may have left behind: the whole entry is the host, with no
    // port.
    entry_host = entry;
    entry_port = {};
  }
  if (const auto entry_ip = ParseIP(entry_host)) {
    return ip && SameIP(*ip, *entry_ip) && (entry_port.empty() || entry_port == port);
  }
  if (entry_host.empty() || ip) return false;
  if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
  std::string suffix(entry_host);
  const bool whole_name_too = !entry_host.starts_with('.');
  if (whole_name_too) suffix = "." + suffix;
  // "example.com" gives the suffix ".example.com" and matches both example.com and
  // api.example.com, but not notexample.com, as the dot must be there. "*.example.com" and
  // ".example.com" match only the names below it.
  const bool name_matches = host.ends_with(suffix) || (whole_name_too && host == suffix.substr(1));
  return name_matches && (entry_port.empty() || entry_port == port);
}

}  // namespace

// The messages are fixed texts that never quote the value, so a password in it does not reach the
// output. The scheme must be in lower case.
Result<> CheckProxyURL(std::string_view value) {
  std::string_view rest;
  if (value.starts_with("http://")) {
    rest = value.substr(7);
  } else if (value.starts_with("https://")) {
    rest = value.substr(8);
  } else {
    return Fail("it must start with http:// or https://");
  }
  // "http://proxy:3128/" is a common way of writing the same address.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view authority = rest;
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) authority = rest.substr(at + 1);
  if (authority.find_first_of("/?#") != std::string_view::npos) {
    return Fail("a path, query or fragment is not allowed");
  }
  if (at != std::string_view::npos) {
    const std::string_view user_info = rest.substr(0, at);
    if (user_info.empty() || user_info.front() == ':') return Fail("the user name is empty");
    if (user_info.find('@') != std::string_view::npos) {
      return Fail("an @ in a user name or password must be written %40");
    }
    if (!ValidUserInfo(user_info)) {
      return Fail("a user name or password holds a character that must be percent-encoded");
    }
  }
  if (!ValidAuthority(authority)) return Fail("invalid host or port");
  return {};
}

// No proxy address means empty settings, not an error, and NO_PROXY is then not even read. `name`
// is reused, so each message names the variable that was at fault.
Result<ProxySettings> ProxyFromEnvironment() {
  ProxySettings proxy;
  std::string name;
  const char* url = FirstSet("HTTPS_PROXY", "https_proxy", &name);
  if (url == nullptr) return proxy;
  if (auto checked = CheckProxyURL(url); !checked) {
    return Fail("Invalid proxy setting " + name + ": " + checked.error().message());
  }
  proxy.url = url;
  if (const char* no_proxy = FirstSet("NO_PROXY", "no_proxy", &name); no_proxy != nullptr) {
    // It goes into the environment file, one line per variable.
    if (std::string_view(no_proxy).find_first_of("\r\n") != std::string_view::npos) {
      return Fail("Invalid proxy setting " + name + ": a line break is not allowed");
    }
    proxy.no_proxy = no_proxy;
  }
  return proxy;
}

std::string MaskProxyPassword(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme_end + 3;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

// Loopback hosts go direct before the NO_PROXY list is looked at, so no entry is needed for them.
// After that the first matching entry decides, and with no match the proxy is used.
bool UsesProxy(const ProxySettings& proxy, std::string_view url) {
  if (proxy.url.empty()) return false;
  std::string host;
  std::string port;
  HostAndPort(url, &host, &port);
  if (host == "localhost") return false;
  const std::optional<IPAddress> ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;

  std::string_view list = proxy.no_proxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // EntryMatches compares text exactly and relies on this trimming and lower-casing; HostAndPort
    // has lowered the host the same way.
    const std::string entry = Lower(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (EntryMatches(entry, host, port, ip)) return false;
  }
  return true;
}

// The proxy address may hold a password, so it travels in the environment and not in the
// arguments, which process listings show.
CurlProxy CurlProxyFor(const ProxySettings& proxy, std::string_view url) {
  if (!UsesProxy(proxy, url)) return {.arguments = {"--proxy", ""}, .environment = {}};
  return {.arguments = {"--noproxy", ""}, .environment = {"https_proxy=" + proxy.url}};
}

// Gives the value that HttpsPost::proxy and HttpsDownload::proxy expect, where empty means a
// direct connection.
std::string LibcurlProxy(const ProxySettings& proxy, std::string_view url) {
  return UsesProxy(proxy, url) ? proxy.url : std::string();
}

}  // namespace talvorn::net
