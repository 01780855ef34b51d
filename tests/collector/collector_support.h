#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvorn::testing {

// The collector built from its own modules for this machine
// (scripts/build-collector.sh), linked into the build tree by the ctest
// fixture collector.build.
inline constexpr const char* kCollector = TALVORN_COLLECTOR;
// The newest release the tests prove (tests/collector/manifest-newest.yaml),
// linked by the fixture collector.build_newest, and its version.
inline constexpr const char* kNewestCollector = TALVORN_NEWEST_COLLECTOR;
inline constexpr const char* kNewestVersion = "0.166.0";

// The environment systemd gives the collector from an environment file's
// text: one "KEY=value" entry per line, a value in double quotes read back
// without them and without the backslashes before '"', '\', '`' and '$'.
inline std::vector<std::string> EnvironmentOf(std::string_view file_text) {
  std::vector<std::string> entries;
  while (!file_text.empty()) {
    const std::size_t end = file_text.find('\n');
    std::string_view line = file_text.substr(0, end);
    file_text = end == std::string_view::npos ? std::string_view() : file_text.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string entry(line.substr(0, equals + 1));
    std::string_view value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        entry += value[i];
      }
    } else {
      entry += value;
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace talvorn::testing
