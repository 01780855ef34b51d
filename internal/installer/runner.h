#pragma once

#include "internal/base/error.h"

namespace talvorn::installer {

// The outcome of a child from its waitpid(2) status: none for exit status 0,
// else "exit status N" or "signal: NAME" with " (core dumped)" when a core
// was written. NAME is the conventional Linux description ("killed",
// "segmentation fault", "CPU time limit exceeded"), or "signal N" for a
// signal without one.
[[nodiscard]] Result<> WaitStatusOutcome(int status);

}  // namespace talvorn::installer
