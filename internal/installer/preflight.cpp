// What a host needs before the agent is installed on it.
#include "internal/installer/preflight.h"

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "internal/system/runner.h"

namespace talvorn::installer {

using system::FindProgram;
using system::RunPath;

namespace {

// stat follows links, so a link to a directory counts, while a path that cannot be examined does
// not.
bool IsDirectory(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a run of `name` with `search_path` would find a program to start,
// by the runner's own rule.
bool FoundIn(std::string_view search_path, const std::string& name) {
  return FindProgram(name, search_path).has_value();
}

}  // namespace

// A host without systemd is refused on that ground alone, before any program is looked up. Missing
// programs are gathered first, so one run reports them all.
Result<> CheckHostCanTakeAgent() {
  if (!IsDirectory("/run/systemd/system")) {
    return Fail("this host does not run systemd, which the agent's three services need");
  }

  struct Program {
    const char* name;
    const char* package;
    bool found;
  };
  // Read once, so that every lookup meant for the installer's own runs uses the same search path.
  const std::string run_path = RunPath();
  // Each lookup runs while the table is built. The bash row shows a full path but looks for "bash"
  // in /bin alone, so a copy elsewhere does not satisfy it.
  const Program programs[] = {
      {"systemctl", "systemd", FoundIn(run_path, "systemctl")},
      {"useradd", "passwd", FoundIn(run_path, "useradd")},
      {"usermod", "passwd", FoundIn(run_path, "usermod")},
      {"tar", "tar", FoundIn(run_path, "tar")},
      {"curl", "curl", FoundIn(run_path, "curl")},
      {"/bin/bash", "bash", FoundIn("/bin", "bash")},
      {"nc", "netcat-openbsd", FoundIn(kServicePath, "nc")},
      {"awk", "mawk", FoundIn(kServicePath, "awk")},
      {"ps", "procps", FoundIn(kServicePath, "ps")},
  };
  std::string missing;
  for (const Program& program : programs) {
    if (program.found) continue;
    // With nc and ps missing, the list reads "nc (netcat-openbsd), ps (procps)".
    if (!missing.empty()) missing += ", ";
    missing += std::string(program.name) + " (" + program.package + ")";
  }
  if (!missing.empty()) return Fail("programs missing on this host: " + missing);
  return {};
}

}  // namespace talvorn::installer
