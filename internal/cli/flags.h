#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvorn::cli {

// The installer's command-line options, as parsed. Every text option
// defaults to empty and the switch to off.
struct Options {
  std::string gateway;
  std::string ou;
  std::string cluster_name;
  std::string token;
  std::string api_key_id;
  std::string api_key_secret;
  bool version = false;
};

// Where the command line held a secret value: the argument at `index` (an
// index into the list given to ParseOptions), from byte `offset` to its end.
struct SecretSpan {
  std::size_t index;
  std::size_t offset;
};

struct ParseResult {
  enum class Outcome {
    kOk,     // options parsed, up to `rest`
    kHelp,   // "h" or "help" was given: show the option listing, status 0
    kError,  // malformed: show `message`, then the listing, status 2
  };
  Outcome outcome = Outcome::kOk;
  std::string message;  // kError only, without a line feed
  Options options;      // what was parsed up to the point parsing stopped
  // kOk only: the index of the first argument that parsing did not take
  // (the word or lone "-" it stopped at, or the one after "--"), or the
  // number of arguments when it took them all.
  std::size_t rest = 0;
  // Every value given to --token or --api-key-secret, in order, so that the
  // caller can wipe them from the process's argument memory.
  std::vector<SecretSpan> secrets;
};

// Parses `args` (the arguments after the program name):
//   - "-name" and "--name" are the same option;
//   - a text option takes "=value" or else the next argument, whatever it
//     starts with; the switch takes only "=value" (1, t, T, TRUE, true, True,
//     0, f, F, FALSE, false, False);
//   - the last value of a repeated option wins;
//   - parsing stops before a lone "-" or an argument that does not start with
//     "-", and after "--"; `rest` tells where, and the caller decides what
//     the arguments left over mean;
//   - errors: "flag provided but not defined: -NAME", "bad flag syntax: ARG",
//     "flag needs an argument: -NAME",
//     "invalid boolean value \"V\" for -NAME: parse error";
//   - "h" and "help" (with or without "=value") ask for help.
// Parsing stops at the first error or help request. Never ends the process.
ParseResult ParseOptions(const std::vector<std::string>& args);

// The option listing: "Usage of PROGRAM:" and each option with its help
// text, in alphabetical order, every line ending in a line feed.
std::string OptionListing(std::string_view program);

// Overwrites each secret value in `argv` (argv[0] is the program name, so
// span index i is argv[i + 1]) with 'x' bytes of the same length, so that
// the process's command line as other users see it no longer shows them.
void HideSecrets(int argc, char** argv, const std::vector<SecretSpan>& secrets);

}  // namespace talvorn::cli
