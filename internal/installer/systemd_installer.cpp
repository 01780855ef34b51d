// The installer's Deploy: every step in order, the first failure ends it.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/installer/architecture.h"
#include "internal/installer/config.h"
#include "internal/installer/entity.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/token_expiry.h"
#include "internal/net/proxy.h"
#include "internal/system/files.h"
#include "internal/system/interrupt.h"

namespace talvorn::installer {

using net::MaskProxyPassword;
using system::FileExists;
using system::InterruptError;
using system::InterruptSignal;

namespace {

// How a step's failure reaches the caller.
enum class Failure {
  kWrapped,   // in the step's words
  kOwnWords,  // unchanged: the step words its own errors
  kNever,     // the step cannot fail the run
};

struct Step {
  std::string_view words;
  Failure failure;
  std::function<Result<>()> run;
};

// A step that cannot fail, as a step.
std::function<Result<>()> Always(std::function<void()> run) {
  return [run = std::move(run)]() -> Result<> {
    run();
    return {};
  };
}

}  // namespace

Result<> SystemdInstaller::Deploy() {
  // Asked before the identifier is loaded or made, so that the identity line
  // can tell a reinstallation from a first install.
  const bool entity_file_existed = FileExists(std::string(kEntityFile));
  std::string entity_id;
  std::string arch;

  const auto get_entity_id = [&]() -> Result<> {
    auto id = GetOrCreateEntityID();
    if (!id) return Fail(id.error());
    entity_id = std::move(*id);
    return {};
  };
  // The summary and the identity line come once the identifier is known.
  const auto detect_architecture = [&]() -> Result<> {
    printSummary(entity_id, entity_file_existed);
    auto detected = DetectArchitecture();
    if (!detected) return Fail(detected.error());
    arch = std::move(*detected);
    std::printf("Detected architecture: %s\n", arch.c_str());
    return {};
  };

  // A new executable is checked against the configuration it will run
  // with, and put in place only once it accepts it: at once, unless that
  // configuration waits for the token exchange.
  const auto validate_and_install = [&]() -> Result<> {
    if (!staged_) return {};
    if (auto r = validateCollectorConfig(entity_id); !r) {
      return Wrap("failed to validate config", r.error());
    }
    if (auto r = installStagedCollector(); !r) return Wrap("failed to download binary", r.error());
    std::printf("Binary installed successfully\n");
    return {};
  };
  const bool exchange_pending = !config.APIKeyID.empty() && config.GatewayToken.empty();
  const auto download = [&]() -> Result<> {
    if (auto r = stageCollector(arch); !r) return Wrap("failed to download binary", r.error());
    return exchange_pending ? Result<>() : validate_and_install();
  };

  const Step steps[] = {
      {"failed to get/create entity ID", Failure::kWrapped, get_entity_id},
      {"failed to detect architecture", Failure::kWrapped, detect_architecture},
      {"failed to download binary", Failure::kOwnWords, download},
      {"failed to create service user", Failure::kWrapped, [&] { return createServiceUser(); }},
      // Its errors already read "failed to exchange API key for token: ...".
      {"failed to exchange API key for token", Failure::kOwnWords,
       [&] { return config.ResolveGatewayToken(); }},
      {"failed to validate config", Failure::kOwnWords,
       [&] { return exchange_pending ? validate_and_install() : Result<>(); }},
      {"failed to generate config", Failure::kWrapped, [&] { return generateConfig(entity_id); }},
      {"failed to setup systemd service", Failure::kWrapped, [&] { return setupSystemdService(); }},
      {"failed to verify installation", Failure::kWrapped, [&] { return verifyInstallation(); }},
      {"failed to check connectivity", Failure::kNever, Always([&] { checkConnectivity(); })},
      {"failed to send test export", Failure::kNever, Always([&] { sendTestExport(); })},
      {"failed to show status", Failure::kNever, Always([&] { showStatus(); })},
  };
  for (const Step& step : steps) {
    Result<> result = step.run();
    // An interrupt is reported as the cause whatever the step made of it (a
    // stopped download is not a network failure), and it ends the run after
    // any step, a closing one too.
    if (InterruptSignal() != 0) return Wrap(step.words, InterruptError());
    if (result) continue;
    if (step.failure == Failure::kOwnWords) return result;
    return Wrap(step.words, result.error());
  }
  return {};
}

void SystemdInstaller::printSummary(const std::string& entity_id, bool entity_file_existed) {
  std::printf("Configuration:\n");
  std::printf("  Organizational Unit: %s\n", config.OU.c_str());
  std::printf("  Entity ID: %s\n", entity_id.c_str());
  std::printf("  Gateway: %s\n", config.Gateway.c_str());
  std::printf("  OTLP endpoint: https://%s\n", config.Gateway.c_str());
  if (!config.Proxy.url.empty()) {
    std::printf("  Proxy: %s\n", MaskProxyPassword(config.Proxy.url).c_str());
    if (!config.Proxy.no_proxy.empty()) {
      std::printf("  No proxy for: %s\n", config.Proxy.no_proxy.c_str());
    }
  }
  if (!config.SecretWords.empty()) {
    std::string words;
    for (const std::string& word : config.SecretWords) words += (words.empty() ? "" : ", ") + word;
    std::printf("  Secret words added: %s\n", words.c_str());
  }
  std::printf("\n");
  if (entity_file_existed) {
    std::printf("✓ Existing entity ID found: %s (reinstallation)\n", entity_id.c_str());
  } else {
    std::printf("✓ New entity ID generated: %s\n", entity_id.c_str());
  }
  // A given token is in force from the start; an exchanged one is reported
  // by the token step.
  PrintTokenExpiry(config.GatewayToken);
}

}  // namespace talvorn::installer
