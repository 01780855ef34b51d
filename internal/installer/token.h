#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/proxy.h"

namespace talvorn::installer {

// How long one token exchange may take, from name lookup to the last byte of
// the answer. A gateway that accepts the connection and never answers would
// otherwise hold the installer forever.
inline constexpr std::chrono::milliseconds kTokenExchangeTimeLimit = std::chrono::seconds(60);

// Exchanges an API key pair for a gateway bearer token: POST to
// https://GATEWAY/api/corvane/v1/api-keys/token with the JSON body
// {"client_id":ID,"client_secret":SECRET}, verifying the server against the
// host's trusted authorities and going through `proxy` when UsesProxy says
// so for the gateway. Returns the token, or an error that never contains it:
//   failed to marshal token request: ...    (a key that is not UTF-8)
//   token exchange request failed: ...      (no answer: lookup, connection,
//                                            TLS, URL, or the time limit)
//   failed to read token response: ...      (the answer broke off)
//   and the outcomes of DecodeTokenResponse.
[[nodiscard]] Result<std::string> FetchGatewayToken(const std::string& gateway,
                                                    const std::string& client_id,
                                                    const std::string& client_secret,
                                                    const net::ProxySettings& proxy = {});

// As above, with `limit` bounding both connection set-up and the whole
// exchange instead of kTokenExchangeTimeLimit.
[[nodiscard]] Result<std::string> FetchGatewayToken(const std::string& gateway,
                                                    const std::string& client_id,
                                                    const std::string& client_secret,
                                                    std::chrono::milliseconds limit,
                                                    const net::ProxySettings& proxy = {});

// The request body: exactly {"client_id":ID,"client_secret":SECRET}, JSON
// string escaping, no spaces. Fails when either text is not valid UTF-8,
// naming the member but not its content.
[[nodiscard]] Result<std::string> EncodeTokenRequest(const std::string& client_id,
                                                     const std::string& client_secret);

// What a complete answer to the token request means: the token for status 200
// and an object whose "token" member (name matched with or without regard to
// letter case; the last such member wins) is a non-empty string. Otherwise:
//   token exchange returned empty token       (no member, null, "", or the
//                                              body is the JSON value null)
//   failed to parse token response: ...       (not one JSON value; not an
//                                              object; a member that is
//                                              neither a string nor null)
//   token exchange returned STATUS: BODY      (any status but 200)
// A pure function of its inputs.
[[nodiscard]] Result<std::string> DecodeTokenResponse(long status, std::string_view body);

}  // namespace talvorn::installer
