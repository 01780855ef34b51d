// validate-release COLLECTOR VERSION: renders the configuration and the
// environment file that the installer writes for collector release VERSION
// (without and with a bearer token, with a proxy), as the installer's own
// code renders them, and runs "COLLECTOR validate" on each with the
// environment file's variables alone, as systemd would give them. Prints a
// line per variant, "VERSION VARIANT: accepted" or "VERSION VARIANT:
// refused" followed by the collector's words; exits 0 when every variant was
// accepted, 1 otherwise, 2 for a malformed command line.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/installer/collector_config.h"
#include "internal/installer/collector_version.h"
#include "internal/installer/config.h"
#include "internal/installer/environment_file.h"
#include "internal/system/files.h"
#include "internal/system/runner.h"
#include "internal/system/temporary_directory.h"

using namespace talvorn;

int main(int argc, char** argv) {
  if (argc != 3 || !installer::ParseCollectorVersion(argv[2])) {
    std::fprintf(stderr, "usage: validate-release COLLECTOR VERSION (0.MINOR.PATCH, 0.113.0 or later)\n");
    return 2;
  }
  const std::string collector = argv[1];
  const std::string version = argv[2];
  auto dir = system::TemporaryDirectory::Create(
      system::JoinPath(system::SystemTemporaryDirectory(), "validate-release-XXXXXX"));
  if (!dir) {
    std::fprintf(stderr, "validate-release: %s\n", dir.error().message().c_str());
    return 1;
  }
  installer::Config config;
  config.Gateway = "gateway.example.com:4318";
  config.OU = "0b6d8c52-3f1e-4d4a-9b55-2c7e1f0a9d31";
  config.CollectorVersion = version;
  config.InstallDir = std::string(installer::kDefaultInstallDir);
  config.ConfigDir = std::string(installer::kDefaultConfigDir);
  config.Proxy = {.url = "http://proxy.example.com:3128", .no_proxy = "localhost"};
  int status = 0;
  for (const bool token : {false, true}) {
    config.GatewayToken = token ? "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ3ZWItMDEifQ.c2ln" : "";
    const char* variant = token ? "with a token" : "without a token";
    auto env_text = installer::BuildEnvironmentFile(config, "web-01.example.com", "prod-eu-1",
                                                    "123e4567-e89b-42d3-a456-426614174000");
    const std::string path = system::JoinPath(dir->path(), "config.yaml");
    if (!env_text || !system::WriteFile(path, installer::GenerateOtelConfig(token, {}, version), 0600)) {
      std::fprintf(stderr, "validate-release: cannot render the files\n");
      return 1;
    }
    const system::CommandResult result = system::RunCommand(
        collector, {"validate", "--config=" + path},
        {.environment = installer::EnvironmentEntries(*env_text), .environment_only = true});
    if (result.status) {
      std::printf("%s %s: accepted\n", version.c_str(), variant);
    } else {
      std::printf("%s %s: refused (%s): %s\n", version.c_str(), variant,
                  result.status.error().message().c_str(), std::string(TrimSpace(result.text)).c_str());
      status = 1;
    }
  }
  return status;
}
