#pragma once

#include <string_view>

namespace talvorn::installer {

// The two helper programs, embedded at build time from
// internal/installer/scripts/*.sh into the build tree's
// internal/installer/scripts.cpp (cmake/embed_scripts.cmake writes it).
extern const std::string_view kCustomMetricsServerScript;   // identity responder
extern const std::string_view kProcessMetricsLoggerScript;  // process logger

}  // namespace talvorn::installer
