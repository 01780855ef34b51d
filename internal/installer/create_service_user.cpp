// The createServiceUser step: the service account "otel", created once,
// given read access to the journal through a group, and made the owner of
// the data directory.
#include <cstdio>
#include <string>

#include "internal/installer/config.h"
#include "internal/installer/systemd_installer.h"
#include "internal/system/files.h"
#include "internal/system/runner.h"

namespace talvorn::installer {

using system::CommandResult;
using system::MakeDirectories;
using system::RunCommand;
using system::RunCommandWithOutput;
using system::RunEnd;

Result<> SystemdInstaller::createServiceUser() {
  std::printf("Creating service user...\n");

  // Any failure of id, one that never ran included, counts as a missing
  // account: useradd then decides.
  if (RunCommand("id", {"-u", "otel"}).status) {
    // An existing account is left exactly as it is, whoever made it.
    std::printf("User otel already exists\n");
    return {};
  }
  if (auto r = RunCommandWithOutput("useradd",
                                    {"--system", "--no-create-home", "--shell", "/bin/false", "otel"});
      !r.status) {
    return Wrap("failed to create user", r.status.error());
  }
  std::printf("Created user: otel\n");

  // At most one journal group is tried: systemd-journal where it exists,
  // else adm.
  bool group_found = false;
  for (const char* group : {"systemd-journal", "adm"}) {
    const CommandResult lookup = RunCommand("getent", {"group", group});
    switch (lookup.end) {
      case RunEnd::kExited: break;
      case RunEnd::kNotStarted:
      case RunEnd::kSignaled:
      case RunEnd::kWaitFailed:
        // getent gave no answer (an interrupt came first, or it could not
        // run): that says nothing of the group.
        return Wrap(std::string("failed to look up group ") + group, lookup.status.error());
    }
    if (lookup.exit_status != 0) continue;
    group_found = true;
    if (auto r = RunCommandWithOutput("usermod", {"-a", "-G", group, "otel"}); !r.status) {
      std::printf("Warning: failed to add otel to %s group: %s\n", group,
                  r.status.error().message().c_str());
    } else {
      std::printf("Added otel user to %s group for log access\n", group);
    }
    break;
  }
  if (!group_found) {
    std::printf(
        "Warning: Neither systemd-journal nor adm group found, journal log access may be limited\n");
  }

  const std::string data_dir(kDataDir);
  if (auto r = MakeDirectories(data_dir, 0750); !r) return Wrap("failed to create data dir", r.error());
  if (auto r = RunCommandWithOutput("chown", {"otel:otel", data_dir}); !r.status) {
    return Wrap("failed to chown data dir", r.status.error());
  }
  return {};
}

}  // namespace talvorn::installer
