// The environment file's text over arbitrary values. Checked against a
// plain reading of the file format (one "KEY=value" line per variable):
//   - a value with a carriage return or a line feed is refused, and the
//     refusal names the first such key and no value;
//   - otherwise the text reads back, line by line, to the keys in their
//     order and the values unchanged, with the token line only for a token.
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/installer/config.h"
#include "internal/installer/environment_file.h"

namespace {

using fuzz::Fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  talvorn::installer::Config config;
  config.Gateway = input.ConsumeRandomLengthString(256);
  config.OU = input.ConsumeRandomLengthString(256);
  config.GatewayToken = input.ConsumeRandomLengthString(1024);
  const std::string host = input.ConsumeRandomLengthString(256);
  const std::string cluster = input.ConsumeRandomLengthString(256);
  const std::string entity = input.ConsumeRemainingBytesAsString();

  std::vector<std::pair<std::string, std::string>> lines = {
      {"GATEWAY_OTLP_ENDPOINT", "https://" + config.Gateway},
      {"HOSTNAME", host},
      {"K8S_CLUSTER_NAME", cluster},
      {"OU", config.OU},
      {"ENTITY_ID", entity},
  };
  if (!config.GatewayToken.empty()) lines.emplace_back("GATEWAY_TOKEN", config.GatewayToken);

  const auto text = talvorn::installer::BuildEnvironmentFile(config, host, cluster, entity);

  for (const auto& [key, value] : lines) {
    if (value.find('\n') == std::string::npos && value.find('\r') == std::string::npos) continue;
    if (text) Fail("a value with a line break was written");
    if (text.error().message() != "value of " + key + " holds a line break") {
      Fail("the refusal names another key, or more");
    }
    return 0;
  }
  if (!text) Fail("values without line breaks were refused");

  std::string_view rest = *text;
  for (const auto& [key, value] : lines) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) Fail("a line without its line feed");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) Fail("a key out of place");
    if (line.substr(eq + 1) != value) Fail("a value changed");
  }
  if (!rest.empty()) Fail("more lines than variables");
  return 0;
}
