// The text of the environment file the collector reads its settings from.
#include "internal/installer/environment_file.h"

#include <string>
#include <utility>

namespace talvorn::installer {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool NeedsQuoting(std::string_view value) {
  // An empty value is written as nothing after "=". Returning here also keeps front() and back()
  // below off an empty view, where they are undefined.
  if (value.empty()) return false;
  return value.find('\\') != std::string_view::npos || IsBlank(value.front()) || IsBlank(value.back()) ||
         value.front() == '"' || value.front() == '\'';
}

std::string EnvironmentValue(std::string_view value) {
  if (!NeedsQuoting(value)) return std::string(value);
  std::string quoted = "\"";
  for (const char c : value) {
    // A "$" or backtick is escaped here but does not cause quoting by itself: a$b is written as it
    // is, while "a$b with its leading quote becomes "\"a\$b".
    if (c == '"' || c == '\\' || c == '`' || c == '$') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

Result<std::string> BuildEnvironmentFile(const Config& config, std::string_view host_name,
                                         std::string_view cluster_name, std::string_view entity_id) {
  // The array order is the order of the lines in the file. The keys view string literals; the
  // values are owned strings, since some are built here.
  const std::pair<std::string_view, std::string> lines[] = {
      {"GATEWAY_OTLP_ENDPOINT", "https://" + config.Gateway},
      {"HOSTNAME", std::string(host_name)},
      {"K8S_CLUSTER_NAME", std::string(cluster_name)},
      {"OU", config.OU},
      {"ENTITY_ID", std::string(entity_id)},
      {"GATEWAY_TOKEN", config.GatewayToken},
      // The collector's HTTP client reads these two; without a proxy,
      // NO_PROXY would mean nothing.
      {"HTTPS_PROXY", config.Proxy.url},
      {"NO_PROXY", config.Proxy.url.empty() ? std::string() : config.Proxy.no_proxy},
  };
  std::string text;
  for (const auto& [key, value] : lines) {
    // The other keys get a line even when their value is empty, so an empty OU gives "OU=".
    const bool optional = key == "GATEWAY_TOKEN" || key == "HTTPS_PROXY" || key == "NO_PROXY";
    if (optional && value.empty()) continue;
    // Only the key goes into the message: the value may be a secret.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Fail("value of " + std::string(key) + " holds a line break");
    }
    // systemd stops reading the file at a NUL byte, which would drop every
    // later line.
    if (value.find('\0') != std::string::npos) {
      return Fail("value of " + std::string(key) + " holds a NUL byte");
    }
    text.append(key).append("=").append(EnvironmentValue(value)).append("\n");
  }
  return text;
}

std::vector<std::string> EnvironmentEntries(std::string_view file_text) {
  std::vector<std::string> entries;
  while (!file_text.empty()) {
    const std::size_t end = file_text.find('\n');
    // With no line feed left, end is npos and substr takes the whole rest, so an unterminated last
    // line still counts.
    std::string_view line = file_text.substr(0, end);
    file_text = end == std::string_view::npos ? std::string_view() : file_text.substr(end + 1);
    // The first "=" splits the line, so a value such as a=b stays whole.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string entry(line.substr(0, equals + 1));
    std::string_view value = line.substr(equals + 1);
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Stepping over the backslash copies the next character unexamined, so \\\$ reads back as
        // \$. A backslash at the very end is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        entry += value[i];
      }
    } else {
      entry += value;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace talvorn::installer
