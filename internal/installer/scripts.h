#pragma once

#include <string_view>

namespace talvorn::installer {

// The helper programs, embedded at build time from
// internal/installer/scripts/*.sh into the build tree's
// internal/installer/scripts.cpp (cmake/embed_scripts.cmake writes it).
extern const std::string_view kCustomMetricsServerScript;   // identity responder
extern const std::string_view kProcessMetricsLoggerScript;  // process logger
// The journalctl that the collector's journal receiver runs (installed as
// INSTALL_DIR/libexec/journalctl, first on the collector's PATH).
extern const std::string_view kJournalctlScript;

}  // namespace talvorn::installer
