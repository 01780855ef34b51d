// The gateway's answer to the token request, over arbitrary status codes and
// bodies. The verdict is checked against a second reading of the body by the
// rules of the token exchange, with a small strict JSON reader of its own
// (RFC 8259: UTF-8 text, one value, nothing after it but white space):
//   - status other than 200: "token exchange returned N: BODY", exactly;
//   - not one JSON value, a top-level value that is neither an object nor
//     null, or a "token" member (any letter case; the Kelvin sign is a "k")
//     whose value is not a string or null: a parse error;
//   - otherwise the last "token" member's string, or the empty-token error
//     when there is none, it is null or "", or the body is null.
// Bodies whose reading RFC 8259 leaves open (a byte order mark, an escaped
// lone surrogate) are only run, not judged.
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/installer/token.h"

namespace {

using fuzz::Fail;

enum class Verdict { kToken, kEmpty, kParseError, kUndecided };

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Verdict Read(std::string* token) {
    if (text_.starts_with("\xEF\xBB\xBF")) return Verdict::kUndecided;
    SkipSpace();
    if (Peek() == '{') {
      if (!Object(token)) return Fail();
    } else {
      const std::size_t start = at_;
      if (!Value()) return Fail();
      if (text_.substr(start, at_ - start) != "null") wrong_type_ = true;
    }
    SkipSpace();
    if (at_ != text_.size()) return Fail();
    if (undecided_) return Verdict::kUndecided;
    if (wrong_type_) return Verdict::kParseError;
    return token->empty() ? Verdict::kEmpty : Verdict::kToken;
  }

 private:
  Verdict Fail() { return undecided_ ? Verdict::kUndecided : Verdict::kParseError; }

  int Peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }

  bool Eat(char c) {
    if (Peek() != static_cast<unsigned char>(c)) return false;
    ++at_;
    return true;
  }

  void SkipSpace() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r') ++at_;
  }

  static bool IsTokenName(std::string_view name) {
    std::string folded;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
        folded += 'k';
        i += 2;
      } else {
        const char c = name[i];
        folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    return folded == "token";
  }

  // An object, every member read; with `token`, the top-level object, whose
  // "token" members are judged.
  bool Object(std::string* token) {
    ++at_;  // '{'
    SkipSpace();
    if (Eat('}')) return true;
    while (true) {
      SkipSpace();
      std::string name;
      if (!String(&name)) return false;
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      const std::size_t start = at_;
      std::string text;
      const bool is_string = Peek() == '"';
      if (is_string ? !String(&text) : !Value()) return false;
      if (token != nullptr && IsTokenName(name)) {
        if (is_string) {
          *token = text;
        } else if (text_.substr(start, at_ - start) == "null") {
          token->clear();
        } else {
          wrong_type_ = true;
        }
      }
      SkipSpace();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
    }
  }

  bool Value() {
    switch (Peek()) {
      case '{': return Object(nullptr);
      case '[': {
        ++at_;
        SkipSpace();
        if (Eat(']')) return true;
        while (true) {
          SkipSpace();
          if (!Value()) return false;
          SkipSpace();
          if (Eat(']')) return true;
          if (!Eat(',')) return false;
        }
      }
      case '"': {
        std::string ignored;
        return String(&ignored);
      }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool Digits() {
    const std::size_t start = at_;
    while (Peek() >= '0' && Peek() <= '9') ++at_;
    return at_ > start;
  }

  bool Number() {
    Eat('-');
    if (Eat('0')) {
      // no more integer digits after a leading zero
    } else if (Peek() >= '1' && Peek() <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  std::optional<std::uint32_t> Hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  // One well-formed UTF-8 character copied from the text, or false.
  bool CopyUTF8(std::string* out) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text_[i]); };
    const std::uint8_t b0 = byte(at_);
    std::size_t width;
    std::uint32_t value;
    std::uint32_t min;
    if (b0 >= 0xC0 && b0 < 0xE0) {
      width = 2, value = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
      width = 3, value = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 < 0xF8) {
      width = 4, value = b0 & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (text_.size() - at_ < width) return false;
    for (std::size_t i = 1; i < width; ++i) {
      if ((byte(at_ + i) & 0xC0) != 0x80) return false;
      value = (value << 6) | (byte(at_ + i) & 0x3Fu);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    out->append(text_.substr(at_, width));
    at_ += width;
    return true;
  }

  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (true) {
      const int c = Peek();
      if (c < 0 || c < 0x20) return false;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c >= 0x80) {
        if (!CopyUTF8(out)) return false;
        continue;
      }
      ++at_;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      const int e = Peek();
      ++at_;
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          auto unit = Hex4();
          if (!unit) return false;
          std::uint32_t rune = *unit;
          if (rune >= 0xD800 && rune <= 0xDBFF) {
            const std::size_t before = at_;
            std::optional<std::uint32_t> low;
            if (Eat('\\') && Eat('u')) low = Hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
              at_ = before;
              undecided_ = true;
              return false;
            }
            rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
          } else if (rune >= 0xDC00 && rune <= 0xDFFF) {
            undecided_ = true;
            return false;
          }
          fuzz::AppendUTF8(*out, rune);
          break;
        }
        default: return false;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool wrong_type_ = false;
  bool undecided_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const long status = input.ConsumeBool() ? 200 : input.ConsumeIntegral<long>();
  const std::string body = input.ConsumeRemainingBytesAsString();

  const auto decoded = talvorn::installer::DecodeTokenResponse(status, body);
  if (status != 200) {
    if (decoded) Fail("a token from a status other than 200");
    if (decoded.error().message() != "token exchange returned " + std::to_string(status) + ": " + body) {
      Fail("the status error is not the status and the body");
    }
    return 0;
  }

  std::string token;
  const Verdict verdict = Reader(body).Read(&token);
  switch (verdict) {
    case Verdict::kUndecided: break;
    case Verdict::kToken:
      if (!decoded) Fail("a token was refused");
      if (*decoded != token) Fail("another token than the last token member");
      break;
    case Verdict::kEmpty:
      if (decoded) Fail("a token where there is none");
      if (decoded.error().message() != "token exchange returned empty token") {
        Fail("no token, but not the empty-token error");
      }
      break;
    case Verdict::kParseError:
      if (decoded) Fail("a token from a body that is no token answer");
      if (!decoded.error().message().starts_with("failed to parse token response: ")) {
        Fail("a malformed answer, but not a parse error");
      }
      break;
  }
  return 0;
}
