#include "internal/installer/units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/base/build_settings.h"

namespace talvorn::installer {
namespace {

std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(UnitTextTest, CollectorUnitWithDefaultDirectories) {
  const std::string expected = std::string(
                                   "[Unit]\n"
                                   "Description=OpenTelemetry Collector\n"
                                   "Documentation=") +
                               kDocumentationURL +
                               "\n"
                               "After=network-online.target\n"
                               "Wants=network-online.target\n"
                               "\n"
                               "[Service]\n"
                               "Type=simple\n"
                               "User=root\n"
                               "Group=root\n"
                               "EnvironmentFile=/etc/otel-collector/otel-collector.env\n"
                               "ExecStart=/opt/otel-collector/bin/otelcol-contrib "
                               "--config=/etc/otel-collector/config.yaml\n"
                               "Restart=on-failure\n"
                               "RestartSec=10s\n"
                               "StandardOutput=journal\n"
                               "StandardError=journal\n"
                               "SyslogIdentifier=otel-collector\n"
                               "\n"
                               "# Resource limits matching the Kubernetes deployment "
                               "(500m CPU, 800Mi memory)\n"
                               "Environment=KUBECONFIG=/etc/kubernetes/admin.conf\n"
                               "LimitNOFILE=1048576\n"
                               "CPUQuota=50%\n"
                               "MemoryLimit=800M\n"
                               "MemoryMax=800M\n"
                               "MemoryHigh=600M\n"
                               "\n"
                               "[Install]\n"
                               "WantedBy=multi-user.target\n";
  const std::string text = CollectorUnitText("/opt/otel-collector", "/etc/otel-collector");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(Lines(text), 28u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '%'), 1);
}

TEST(UnitTextTest, DocumentationAddressIsTheCollectorDocsPage) {
  const std::string url = kDocumentationURL;
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/docs/collector/")) << url;
}

TEST(UnitTextTest, HelperUnitsWithDefaultInstallDirectory) {
  const std::string responder = ResponderUnitText("/opt/otel-collector");
  EXPECT_EQ(responder,
            "[Unit]\n"
            "Description=OpenTelemetry Custom Metrics Server\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "Before=otel-collector.service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=root\n"
            "Group=root\n"
            "ExecStart=/bin/bash /opt/otel-collector/custom-metrics-server.sh\n"
            "Restart=always\n"
            "RestartSec=5s\n"
            "StandardOutput=journal\n"
            "StandardError=journal\n"
            "SyslogIdentifier=otel-custom-metrics\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(responder.size(), 399u);
  EXPECT_EQ(Lines(responder), 19u);

  const std::string logger = LoggerUnitText("/opt/otel-collector");
  EXPECT_EQ(logger,
            "[Unit]\n"
            "Description=OpenTelemetry Process Metrics Logger\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "Before=otel-collector.service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=root\n"
            "Group=root\n"
            "ExecStart=/bin/bash /opt/otel-collector/process-metrics-logger.sh\n"
            "Restart=always\n"
            "RestartSec=5s\n"
            "StandardOutput=journal\n"
            "StandardError=journal\n"
            "SyslogIdentifier=otel-process-metrics\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(logger.size(), 402u);
  EXPECT_EQ(Lines(logger), 19u);
}

TEST(UnitTextTest, DirectoriesAreInsertedAsGiven) {
  // Not cleaned, and never read as markers themselves.
  const std::string collector = CollectorUnitText("/srv/a//otel {CONFIG_DIR}", "etc/./otel");
  EXPECT_NE(collector.find("\nEnvironmentFile=etc/./otel/otel-collector.env\n"), std::string::npos);
  EXPECT_NE(collector.find("\nExecStart=/srv/a//otel {CONFIG_DIR}/bin/otelcol-contrib "
                           "--config=etc/./otel/config.yaml\n"),
            std::string::npos);
  EXPECT_NE(ResponderUnitText("/srv/x/").find(
                "\nExecStart=/bin/bash /srv/x//custom-metrics-server.sh\n"),
            std::string::npos);
  EXPECT_NE(LoggerUnitText("/srv/x").find("\nExecStart=/bin/bash /srv/x/process-metrics-logger.sh\n"),
            std::string::npos);
}

}  // namespace
}  // namespace talvorn::installer
