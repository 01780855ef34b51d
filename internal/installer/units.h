#pragma once

#include <string>
#include <string_view>

namespace talvorn::installer {

// The texts of the three unit files. Directories are inserted as given
// (not cleaned), each followed by "/" and the rest of the path.

// otel-collector.service: the collector with its configuration and
// environment file.
std::string CollectorUnitText(std::string_view install_dir, std::string_view config_dir);

// otel-custom-metrics.service: the identity responder, run by bash.
std::string ResponderUnitText(std::string_view install_dir);

// otel-process-metrics.service: the process logger, run by bash.
std::string LoggerUnitText(std::string_view install_dir);

}  // namespace talvorn::installer
