#pragma once

#include <string_view>

namespace talvorn::installer {

// The three services' confinement: one systemd drop-in per unit,
// UNIT.service.d/confinement.conf beside the unit file, fixed texts that
// depend on no setting. The unit files themselves stay as they are, so
// that an administrator sees what was added and can override any of it in
// a drop-in of their own that sorts later.
inline constexpr std::string_view kConfinementName = "confinement.conf";

// otel-collector.service.d/confinement.conf
std::string_view CollectorConfinementText();

// otel-custom-metrics.service.d/confinement.conf
std::string_view ResponderConfinementText();

// otel-process-metrics.service.d/confinement.conf
std::string_view LoggerConfinementText();

}  // namespace talvorn::installer
