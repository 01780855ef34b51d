// The processor this installer was built for, in the release archives' words.
#include "internal/installer/architecture.h"

#include <string>

namespace talvorn::installer {

Result<std::string> DetectArchitecture() {
#if defined(__x86_64__)
  return std::string("amd64");
#elif defined(__aarch64__)
  return std::string("arm64");
#else
  return Fail(std::string("unsupported architecture: ") + TALVORN_TARGET_ARCH);
#endif
}

}  // namespace talvorn::installer
