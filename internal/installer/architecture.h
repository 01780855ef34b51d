#pragma once

#include <string>

#include "internal/base/error.h"

namespace talvorn::installer {

// The architecture word of the release archive for the processor this
// program was built for: "amd64" or "arm64"; any other build target gives
// "unsupported architecture: NAME".
[[nodiscard]] Result<std::string> DetectArchitecture();

}  // namespace talvorn::installer
