// The host and port part of an address, checked alike wherever one is read.
#include "internal/net/authority.h"

namespace talvorn::net {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool IsIPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool ValidPort(std::string_view port) {
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
  // check. Leading zeros pass: "00080" is 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool ValidAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return false;
      has_port = true;
      port = after.substr(1);
    }
    if (host.find(':') == std::string_view::npos) return false;
    for (char c : host) {
      if (!IsIPv6Char(c)) return false;
    }
  } else {
    // The first colon splits, so an unbracketed "fe80::1" becomes host "fe80" and port ":1", which
    // ValidPort refuses.
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.starts_with('.') || host.starts_with('-')) return false;
    for (char c : host) {
      if (!IsNameChar(c)) return false;
    }
  }
  if (host.empty()) return false;
  // has_port tells "proxy" (accepted) from "proxy:" (an empty port, refused).
  return !has_port || ValidPort(port);
}

}  // namespace talvorn::net
