// What a host needs before the agent is installed on it.
#include "internal/installer/preflight.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace talvorn::installer {
namespace {

bool IsDirectory(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether `name` is found in `search_path` as execvp(3) would find it (an
// empty entry is the working directory).
bool FoundIn(std::string_view search_path, const std::string& name) {
  while (true) {
    const auto colon = search_path.find(':');
    const std::string dir(search_path.substr(0, colon));
    if (IsExecutableFile((dir.empty() ? "." : dir) + "/" + name)) return true;
    if (colon == std::string_view::npos) return false;
    search_path.remove_prefix(colon + 1);
  }
}

// The installer's own search path; execvp(3)'s default when PATH is unset.
std::string RunPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/bin:/usr/bin";
}

}  // namespace

Result<> CheckHostCanTakeAgent() {
  if (!IsDirectory("/run/systemd/system")) {
    return Fail("this host does not run systemd, which the agent's three services need");
  }

  struct Program {
    const char* name;
    const char* package;
    bool found;
  };
  const std::string run_path = RunPath();
  const Program programs[] = {
      {"systemctl", "systemd", FoundIn(run_path, "systemctl")},
      {"useradd", "passwd", FoundIn(run_path, "useradd")},
      {"usermod", "passwd", FoundIn(run_path, "usermod")},
      {"tar", "tar", FoundIn(run_path, "tar")},
      {"curl", "curl", FoundIn(run_path, "curl")},
      {"/bin/bash", "bash", IsExecutableFile("/bin/bash")},
      {"nc", "netcat-openbsd", FoundIn(kServicePath, "nc")},
      {"awk", "mawk", FoundIn(kServicePath, "awk")},
      {"ps", "procps", FoundIn(kServicePath, "ps")},
  };
  std::string missing;
  for (const Program& program : programs) {
    if (program.found) continue;
    if (!missing.empty()) missing += ", ";
    missing += std::string(program.name) + " (" + program.package + ")";
  }
  if (!missing.empty()) return Fail("programs missing on this host: " + missing);
  return {};
}

}  // namespace talvorn::installer
