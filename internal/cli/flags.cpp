#include "internal/cli/flags.h"

#include <cstring>

#include "internal/base/quote.h"

namespace talvorn::cli {
namespace {

enum class Kind { kText, kSwitch };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string Options::* text;  // the field a text option fills
  bool secret;
};

// In alphabetical order, the order of the listing.
constexpr OptionSpec kOptions[] = {
    {"api-key-id", Kind::kText, "API key client ID (exchanges for gateway token automatically)",
     &Options::api_key_id, false},
    {"api-key-secret", Kind::kText, "API key client secret", &Options::api_key_secret, true},
    {"cluster-name", Kind::kText, "Cluster name (optional)", &Options::cluster_name, false},
    {"gateway", Kind::kText, "Gateway IP address", &Options::gateway, false},
    {"ou", Kind::kText, "Organizational Unit (UUID)", &Options::ou, false},
    {"token", Kind::kText, "Gateway JWT token for OIDC authentication (from Keycloak)", &Options::token,
     true},
    {"version", Kind::kSwitch, "Show version", nullptr, false},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The boolean words the switch accepts; anything else is a parse error.
bool ParseBool(std::string_view text, bool& value) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma operator assigns the value and then returns true for a recognised word; without a
    // match `value` keeps what it had.
    if (text == word) return value = true, true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return value = false, true;
  }
  return false;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  const auto fail = [&result](std::string message) {
    result.outcome = ParseResult::Outcome::kError;
    result.message = std::move(message);
    return result;
  };

  result.rest = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty argument count as non-options and end parsing too.
    if (arg.size() < 2 || arg[0] != '-') {
      result.rest = i;
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        result.rest = i + 1;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }

    // An "=" at position 0 was rejected above, so a name is never empty.
    bool has_value = false;
    std::string_view value;
    std::size_t value_offset = 0;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      // For "--token=abc" there are 2 dashes and eq is 5, so the value starts at offset 8 of the
      // whole argument. Only the first "=" splits, so a value may contain more.
      value_offset = dashes + eq + 1;
      name = name.substr(0, eq);
    }

    // The name is looked up before its value is looked at, so "-help=x" is
    // a help request and "-bogus=x" an unknown option.
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = ParseResult::Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // Switches must leave the loop body here, since their `text` is null. The table's only switch
    // is version, so its field is named directly; another switch would need a target of its own.
    if (spec->kind == Kind::kSwitch) {
      if (!has_value) {
        result.options.version = true;
      } else if (!ParseBool(value, result.options.version)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                    ": parse error");
      }
      continue;
    }

    std::size_t value_index = i;
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return fail("flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken whole, even when it begins with "-", and the increment keeps
      // the loop from reading it again as an option.
      value_index = ++i;
      value = args[i];
      value_offset = 0;
    }
    // An option given twice keeps its last value, but each occurrence of a secret is recorded, so
    // the earlier value gets hidden as well.
    result.options.*(spec->text) = std::string(value);
    if (spec->secret) result.secrets.push_back({value_index, value_offset});
  }
  return result;
}

std::string OptionListing(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const auto& spec : kOptions) {
    text += "  -";
    text += spec.name;
    if (spec.kind == Kind::kText) text += " string";
    text += "\n    \t";
    text += spec.help;
    text += '\n';
  }
  return text;
}

void HideSecrets(int argc, char** argv, const std::vector<SecretSpan>& secrets) {
  for (const auto& span : secrets) {
    // Span indexes count from the first argument after the program name, hence the + 1 into argv.
    if (span.index + 1 >= static_cast<std::size_t>(argc)) continue;
    char* arg = argv[span.index + 1];
    const std::size_t length = std::strlen(arg);
    // The length stays the same: "--token=abc" becomes "--token=xxx". An empty value has its
    // offset at the end, so nothing is written.
    if (span.offset < length) std::memset(arg + span.offset, 'x', length - span.offset);
  }
}

}  // namespace talvorn::cli
