#pragma once

// The HTTPS test gateway (tests/servers/gateway_server.py) as light-sandbox
// test fixtures use it: a certificate for "gateway.test" signed by an
// authority the sandbox trusts, "gateway.test" and "untrusted.test" on the
// loopback, and every request recorded in kGatewayRecord. A fixture derives
// from ::testing::Test (or another fixture) and from GatewayFixture, and
// calls SetUpGateway from its SetUp.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/servers/servers.h"
#include "tests/support/test_support.h"

namespace talvorn::testing {

inline constexpr const char* kGatewayRecord = "/tmp/gateway-requests.jsonl";

class GatewayFixture {
 protected:
  // Prepares the sandbox for a gateway; starts none. Sandbox only.
  void SetUpGateway() {
    RequireLightSandbox();
    ::unlink(kGatewayRecord);
    certs_ = servers::MakeCertificates("/tmp/pki", {"gateway.test"});
    servers::TrustAuthority(certs_.ca);
    servers::MapToLoopback({"gateway.test", "untrusted.test"});
  }

  // Starts the gateway (in place of a running one) with `options` besides
  // its certificate (certs_ unless `certs` is given), port and record.
  void StartGateway(std::vector<std::string> options, const servers::Certificates* certs = nullptr) {
    if (certs == nullptr) certs = &certs_;
    std::vector<std::string> args = {"--cert", certs->cert, "--key",    certs->key,
                                     "--port", "0",         "--record", kGatewayRecord};
    args.insert(args.end(), options.begin(), options.end());
    gateway_ = std::make_unique<servers::BackgroundServer>("gateway_server.py", args, "/tmp");
  }

  // A gateway that answers each request with the next of `responses`.
  void StartScriptedGateway(const nlohmann::json& responses) {
    WriteFileOrDie("/tmp/script.json", responses.dump());
    StartGateway({"--script", "/tmp/script.json"});
  }

  // "gateway.test:PORT" of the running gateway.
  std::string Gateway() const { return "gateway.test:" + std::to_string(gateway_->port()); }

  servers::Certificates certs_;
  std::unique_ptr<servers::BackgroundServer> gateway_;
};

}  // namespace talvorn::testing
