#pragma once

#include <chrono>
#include <functional>

namespace talvorn::installer {

// How verifyInstallation waits before asking systemd (3 s) and before probing
// the health endpoint (5 s). It sleeps, less once an interrupt has arrived
// (SleepUnlessInterrupted); a test may install a pause that records the
// request instead. Returns the pause it replaces. An empty function restores
// the sleep.
using VerificationPause = std::function<void(std::chrono::seconds)>;
VerificationPause SetVerificationPause(VerificationPause pause);

}  // namespace talvorn::installer
