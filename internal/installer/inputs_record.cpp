#include "internal/installer/inputs_record.h"

#include <map>
#include <string>
#include <string_view>

namespace talvorn::installer {

std::map<std::string, std::string> ParseInputsRecord(std::string_view text) {
  std::map<std::string, std::string> digests;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() < 67 || line.substr(64, 2) != "  ") continue;
    const std::string_view digest = line.substr(0, 64);
    if (digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    digests.emplace(std::string(line.substr(66)), std::string(digest));
  }
  return digests;
}

}  // namespace talvorn::installer
