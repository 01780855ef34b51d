// The texts of the three systemd unit files.
#include "internal/installer/units.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "internal/base/build_settings.h"

namespace talvorn::installer {
namespace {

// Unit templates. Each {NAME} is replaced by its value in a single pass, so
// a value that itself looks like a marker is left alone.
constexpr std::string_view kCollectorUnit = R"unit([Unit]
Description=OpenTelemetry Collector
Documentation={DOCUMENTATION}
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
User=root
Group=root
EnvironmentFile={CONFIG_DIR}/otel-collector.env
ExecStart={INSTALL_DIR}/bin/otelcol-contrib --config={CONFIG_DIR}/config.yaml
Restart=on-failure
RestartSec=10s
StandardOutput=journal
StandardError=journal
SyslogIdentifier=otel-collector

# The journal receiver runs the journalctl of libexec, which reads on past
# a reboot from where the receiver stopped
Environment=PATH={INSTALL_DIR}/libexec:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Resource limits matching the Kubernetes deployment (500m CPU, 800Mi memory)
Environment=KUBECONFIG=/etc/kubernetes/admin.conf
LimitNOFILE=1048576
CPUQuota=50%
MemoryLimit=800M
MemoryMax=800M
MemoryHigh=600M

[Install]
WantedBy=multi-user.target
)unit";

// Both helper programs run under the same unit shape.
constexpr std::string_view kHelperUnit = R"unit([Unit]
Description={DESCRIPTION}
After=network-online.target
Wants=network-online.target
Before=otel-collector.service

[Service]
Type=simple
User=root
Group=root
ExecStart=/bin/bash {INSTALL_DIR}/{SCRIPT}
Restart=always
RestartSec=5s
StandardOutput=journal
StandardError=journal
SyslogIdentifier={IDENTIFIER}

[Install]
WantedBy=multi-user.target
)unit";

using Substitution = std::pair<std::string_view, std::string_view>;

// Walks the template from brace to brace, copying plain text and swapping in values. The view only
// shrinks from the front and the result is a fresh string, so the arguments need to live no longer
// than the call.
std::string Fill(std::string_view unit_template, std::initializer_list<Substitution> values) {
  std::string text;
  while (!unit_template.empty()) {
    // With no brace left, substr(0, npos) yields the whole remainder, so the tail must be appended
    // before the loop ends.
    const auto open = unit_template.find('{');
    text.append(unit_template.substr(0, open));
    if (open == std::string_view::npos) break;
    unit_template.remove_prefix(open);
    bool replaced = false;
    // Markers are compared with their braces included. As each ends in "}", none can be a prefix
    // of another, and the list order does not matter.
    for (const auto& [marker, value] : values) {
      if (unit_template.starts_with(marker)) {
        text.append(value);
        // With "/opt/x" for {INSTALL_DIR}, "{INSTALL_DIR}/bin" loses its 13 marker characters and
        // "/bin" remains to be scanned.
        unit_template.remove_prefix(marker.size());
        replaced = true;
        break;
      }
    }
    // A brace that opens no listed marker is copied as text. Stepping past it keeps the loop
    // moving, and a marker without a value stays in the unit unreported.
    if (!replaced) {
      text += '{';
      unit_template.remove_prefix(1);
    }
  }
  return text;
}

}  // namespace

// Both directories occur twice in the template, and Fill replaces every occurrence.
std::string CollectorUnitText(std::string_view install_dir, std::string_view config_dir) {
  return Fill(kCollectorUnit, {{"{DOCUMENTATION}", kDocumentationURL},
                               {"{INSTALL_DIR}", install_dir},
                               {"{CONFIG_DIR}", config_dir}});
}

// The script sits directly under install_dir: "/opt/x" gives "/bin/bash
// /opt/x/custom-metrics-server.sh".
std::string ResponderUnitText(std::string_view install_dir) {
  return Fill(kHelperUnit, {{"{DESCRIPTION}", "OpenTelemetry Custom Metrics Server"},
                            {"{INSTALL_DIR}", install_dir},
                            {"{SCRIPT}", "custom-metrics-server.sh"},
                            {"{IDENTIFIER}", "otel-custom-metrics"}});
}

// Shares kHelperUnit with ResponderUnitText, so an edit there changes both services, and a new
// marker needs a value in both lists.
std::string LoggerUnitText(std::string_view install_dir) {
  return Fill(kHelperUnit, {{"{DESCRIPTION}", "OpenTelemetry Process Metrics Logger"},
                            {"{INSTALL_DIR}", install_dir},
                            {"{SCRIPT}", "process-metrics-logger.sh"},
                            {"{IDENTIFIER}", "otel-process-metrics"}});
}

}  // namespace talvorn::installer
