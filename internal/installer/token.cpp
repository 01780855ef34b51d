// The gateway token: the HTTPS exchange of an API key pair, and what the
// gateway's answer means.
#include "internal/installer/token.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/net/https_client.h"

namespace talvorn::installer {

using net::LibcurlProxy;
using net::PostOverHttps;
using net::ProxySettings;

namespace {

using Json = nlohmann::json;

constexpr const char* kTokenPath = "/api/corvane/v1/api-keys/token";

// True for "token" written in any letter case, as Unicode folds case: the
// Kelvin sign (U+212A) is an upper-case "k" too.
bool IsTokenMemberName(std::string_view name) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  constexpr std::string_view kWanted = "token";
  std::size_t at = 0;
  for (const char wanted : kWanted) {
    if (at >= name.size()) return false;
    const char c = name[at];
    if (c == wanted || c == wanted - 'a' + 'A') {
      ++at;
    } else if (wanted == 'k' && name.substr(at, kKelvin.size()) == kKelvin) {
      at += kKelvin.size();
    } else {
      return false;
    }
  }
  return at == name.size();
}

// Reads a token answer as a stream of JSON events, so that every occurrence
// of the member is seen (a parsed object keeps only one) and the grammar is
// still checked by the library, to the end of the input.
class TokenResponseReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Value(Kind::kNull); }
  bool boolean(bool) override { return Value(Kind::kBoolean); }
  bool number_integer(number_integer_t) override { return Value(Kind::kNumber); }
  bool number_unsigned(number_unsigned_t) override { return Value(Kind::kNumber); }
  bool number_float(number_float_t, const string_t&) override { return Value(Kind::kNumber); }
  bool string(string_t& text) override { return Value(Kind::kString, &text); }
  bool binary(binary_t&) override { return Value(Kind::kBinary); }
  bool start_object(std::size_t) override {
    Value(Kind::kObject);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) current_is_token_ = IsTokenMemberName(name);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Value(Kind::kArray);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& error) override {
    syntax_error_ = CleanParseError(error.what(), last_token);
    return false;
  }

  // The verdict once the whole input has been read: the token, empty when
  // there is none, or the decoder's error. A syntax error anywhere outranks
  // a value of the wrong type.
  Result<std::string> Outcome() const {
    if (syntax_error_) return Fail(*syntax_error_);
    if (type_error_) return Fail(*type_error_);
    return token_;
  }

 private:
  enum class Kind { kNull, kBoolean, kNumber, kString, kBinary, kObject, kArray };

  static const char* Name(Kind kind) {
    switch (kind) {
      case Kind::kNull: return "null";
      case Kind::kBoolean: return "boolean";
      case Kind::kNumber: return "number";
      case Kind::kString: return "string";
      case Kind::kBinary: return "binary value";
      case Kind::kObject: return "object";
      case Kind::kArray: return "array";
    }
    return "value";
  }

  // One value: the document itself (depth 0), a member of the top-level
  // object (depth 1), or something nested deeper, which does not matter.
  bool Value(Kind kind, const std::string* text = nullptr) {
    if (depth_ == 0) {
      if (kind != Kind::kObject && kind != Kind::kNull) {
        NoteTypeError(std::string("cannot decode a JSON ") + Name(kind) +
                      " as the token response object");
      }
    } else if (depth_ == 1 && current_is_token_) {
      current_is_token_ = false;
      if (kind == Kind::kString) {
        token_ = *text;
      } else if (kind == Kind::kNull) {
        token_.clear();
      } else {
        NoteTypeError(std::string("the token member is a JSON ") + Name(kind) + ", not a string");
      }
    }
    return true;
  }

  void NoteTypeError(std::string message) {
    if (!type_error_) type_error_ = std::move(message);
  }

  // The library's message without its "[json.exception...] " tag and without
  // the text it had just read, which may be part of a token.
  static std::string CleanParseError(std::string message, const std::string& last_token) {
    if (message.starts_with("[json.exception.")) {
      if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    const std::string echo = "; last read: '" + last_token + "'";
    if (const auto at = message.find(echo); at != std::string::npos) message.erase(at, echo.size());
    return message;
  }

  int depth_ = 0;
  bool current_is_token_ = false;
  std::string token_;
  std::optional<std::string> syntax_error_;
  std::optional<std::string> type_error_;
};

// The JSON library turns every number into a double and calls one beyond
// the double's range a parse error ("number overflow"). The value of a
// number never matters here (a token is a string, every other member is
// skipped), so such a number is read as a zero of the same length instead:
// the grammar is still checked, and a position in a message stays right.
std::string WithNumbersInRange(std::string_view body) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const auto digit = [&](std::size_t i) { return i < body.size() && body[i] >= '0' && body[i] <= '9'; };
  const auto digits = [&](std::size_t i) {
    while (digit(i)) ++i;
    return i;
  };
  std::string out(body);
  bool in_string = false;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && !digit(i)) {
      ++i;
      continue;
    }
    // A number as the library reads one: the longest prefix that fits
    // the grammar, or nothing to rewrite when the grammar breaks off.
    const std::size_t start = i;
    std::size_t end = i + (c == '-' ? 1 : 0);
    bool valid = digit(end);
    if (valid) end = body[end] == '0' ? end + 1 : digits(end);
    if (valid && end < body.size() && body[end] == '.') {
      valid = digit(end + 1);
      end = digits(end + 1);
    }
    if (valid && end < body.size() && (body[end] == 'e' || body[end] == 'E')) {
      std::size_t at = end + 1;
      if (at < body.size() && (body[at] == '+' || body[at] == '-')) ++at;
      valid = digit(at);
      end = digits(at);
    }
    i = std::max(end, start + 1);
    if (!valid || c_locale == nullptr) continue;
    // A second exponent after one ("1e999e7") breaks the grammar; the zero
    // written in place of the first would take it as its own ("0.000e7").
    if (end < body.size() && (body[end] == 'e' || body[end] == 'E')) continue;
    const std::string text(body.substr(start, end - start));
    if (std::isfinite(strtod_l(text.c_str(), nullptr, c_locale))) continue;
    // At least "1e309": room for "0." and a digit, after any sign.
    const std::size_t sign = c == '-' ? 1 : 0;
    out.replace(start + sign, text.size() - sign, "0." + std::string(text.size() - sign - 2, '0'));
  }
  return out;
}

}  // namespace

Result<std::string> EncodeTokenRequest(const std::string& client_id, const std::string& client_secret) {
  // Written member by member so that the order is this code's, not the
  // library's (its objects sort their members); names and values are
  // encoded by the library.
  std::string body = "{";
  for (const auto& [name, value] : {std::pair<std::string, const std::string*>{"client_id", &client_id},
                                    {"client_secret", &client_secret}}) {
    if (body.size() > 1) body += ',';
    try {
      body += Json(name).dump() + ":" + Json(*value).dump();
    } catch (const Json::type_error&) {
      return Fail(name + " is not valid UTF-8");
    }
  }
  body += '}';
  return body;
}

Result<std::string> DecodeTokenResponse(long status, std::string_view body) {
  if (status != 200) {
    return Fail("token exchange returned " + std::to_string(status) + ": " + std::string(body));
  }
  // The JSON library takes a NUL byte for the end of its input and would
  // ignore whatever follows the value; no JSON text holds one.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    return Wrap(
        "failed to parse token response",
        Error("syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON text"));
  }
  const std::string text = WithNumbersInRange(body);
  TokenResponseReader reader;
  Json::sax_parse(text.begin(), text.end(), &reader);
  auto token = reader.Outcome();
  if (!token) return Wrap("failed to parse token response", token.error());
  if (token->empty()) return Fail("token exchange returned empty token");
  return token;
}

Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& client_id,
                                      const std::string& client_secret, const ProxySettings& proxy) {
  return FetchGatewayToken(gateway, client_id, client_secret, kTokenExchangeTimeLimit, proxy);
}

Result<std::string> FetchGatewayToken(const std::string& gateway, const std::string& client_id,
                                      const std::string& client_secret, std::chrono::milliseconds limit,
                                      const ProxySettings& proxy) {
  const std::string url = "https://" + gateway + kTokenPath;

  auto body = EncodeTokenRequest(client_id, client_secret);
  if (!body) return Wrap("failed to marshal token request", body.error());

  auto answer = PostOverHttps({.url = url,
                               .body = std::move(*body),
                               .headers = {"Content-Type: application/json"},
                               .limit = limit,
                               .proxy = LibcurlProxy(proxy, url)});
  if (!answer) {
    // Once a whole header block has come, the gateway did answer.
    if (answer.error().status != 0) return Wrap("failed to read token response", answer.error().cause);
    return Wrap("token exchange request failed", answer.error().cause);
  }
  return DecodeTokenResponse(answer->status, answer->body);
}

}  // namespace talvorn::installer
