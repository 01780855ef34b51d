#pragma once

#include <string_view>

namespace talvorn::installer {

// The two helper programs, embedded at build time from
// internal/installer/scripts/*.sh.
extern const std::string_view kCustomMetricsServerScript;  // identity responder
extern const std::string_view kProcessMetricsLoggerScript;  // process logger

}  // namespace talvorn::installer
