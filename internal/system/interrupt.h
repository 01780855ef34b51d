#pragma once

#include <chrono>
#include <sys/types.h>

#include "internal/base/error.h"

namespace talvorn::system {

// How a run ends when the administrator or a rollout tool stops it: SIGINT,
// SIGTERM and SIGHUP are recorded, a running fetch or probe is stopped, a
// program that changes the host is left to finish, and no further program
// is started (the runner refuses). The deployment then ends with the step's
// words around InterruptError().

// Installs the handlers. SIGINT and SIGHUP are left alone when the process
// started with them ignored (a background job of a script, nohup), as a
// shell does; SIGTERM is always caught.
void CatchInterrupts();

// The first of the three signals received since CatchInterrupts, or 0.
int InterruptSignal();

// "interrupted by SIGINT" (SIGTERM, SIGHUP) for the signal received.
Error InterruptError();

// Waits `duration`, or less once an interrupt has been received.
void SleepUnlessInterrupted(std::chrono::milliseconds duration);

// The process group of the child that an interrupt stops (SIGTERM to the
// whole group), or 0 for none. Set by the runner around a fetch or probe.
void SetStoppableChild(pid_t process_group);

// Forgets a received interrupt, so that a test can go on after one.
void ForgetInterruptForTesting();

}  // namespace talvorn::system
