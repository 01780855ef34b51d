// A host that cannot take the agent (no systemd as init, or a program the
// run or the services need is missing) is told so right after the run
// lock: one error line, status 1, nothing on standard output and nothing on
// the host created.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "tests/support/test_support.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;
using namespace talvorn::testing;

const std::string kServicePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Makes the named entries of `dir` disappear for the rest of the sandbox's
// life, or until Unhide: an overlay whose upper layer holds a whiteout for
// each, which is what a host without the package looks like.
void Hide(const std::string& dir, const std::vector<std::string>& names) {
  const std::string layer = "/tmp/hide" + dir;
  fs::create_directories(layer + "/upper");
  fs::create_directories(layer + "/work");
  for (const auto& name : names) {
    ASSERT_EQ(::mknod((layer + "/upper/" + name).c_str(), S_IFCHR | 0000, ::makedev(0, 0)), 0) << name;
  }
  const std::string options =
      "lowerdir=" + dir + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
  ASSERT_EQ(::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()), 0) << dir;
}

void Unhide(const std::string& dir) {
  ASSERT_EQ(::umount(dir.c_str()), 0) << dir;
  fs::remove_all("/tmp/hide" + dir);
}

// What a deployment would have left on the host, however far it got.
std::vector<std::string> Traces() {
  std::vector<std::string> found;
  for (const char* path :
       {"/opt/otel-collector", "/usr/local/bin/otelcol-contrib", "/etc/otel-collector",
        "/var/lib/tvn-collector-agent", "/var/log/otel-collector",
        "/etc/systemd/system/otel-collector.service", "/etc/systemd/system/otel-custom-metrics.service",
        "/etc/systemd/system/otel-process-metrics.service",
        "/etc/systemd/system/otel-collector.service.d",
        "/etc/systemd/system/otel-custom-metrics.service.d",
        "/etc/systemd/system/otel-process-metrics.service.d"}) {
    if (fs::exists(fs::symlink_status(path))) found.emplace_back(path);
  }
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with("otel-download-")) found.push_back(entry.path());
  }
  if (RunProcess({"getent", "passwd", "otel"}).status == 0) found.emplace_back("account otel");
  return found;
}

ProcessResult Install(const std::string& path_entry = kServicePath) {
  const std::vector<std::string> env = {path_entry};
  return RunProcess({kInstallerBinary, "--gateway", "gw.example", "--ou", "ou-1"}, &env);
}

TEST(PreflightTest, AHostNotBootedWithSystemdIsRefused) {
  RequireLightSandbox();
  fs::remove("/run/systemd/system");
  const auto r = Install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[ERROR] Deployment failed: this host does not run systemd, which the agent's three "
            "services need\n");
  EXPECT_EQ(Traces(), std::vector<std::string>{});
}

TEST(PreflightTest, EachMissingProgramIsNamedWithItsPackage) {
  RequireLightSandbox();
  struct Case {
    std::vector<std::string> from_usr_bin;
    std::vector<std::string> from_usr_sbin;
    std::string missing;
  };
  const Case cases[] = {
      {{"systemctl"}, {}, "systemctl (systemd)"},
      {{}, {"useradd"}, "useradd (passwd)"},
      {{}, {"usermod"}, "usermod (passwd)"},
      {{"tar"}, {}, "tar (tar)"},
      {{"curl"}, {}, "curl (curl)"},
      {{"bash"}, {}, "/bin/bash (bash)"},
      {{"nc"}, {}, "nc (netcat-openbsd)"},
      {{"awk"}, {}, "awk (mawk)"},
      {{"ps"}, {}, "ps (procps)"},
      // All of them on one line, in a fixed order whatever the order found.
      {{"ps", "nc", "curl", "systemctl"},
       {"usermod"},
       "systemctl (systemd), usermod (passwd), curl (curl), nc (netcat-openbsd), ps (procps)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    if (!c.from_usr_bin.empty()) Hide("/usr/bin", c.from_usr_bin);
    if (!c.from_usr_sbin.empty()) Hide("/usr/sbin", c.from_usr_sbin);
    const auto r = Install();
    if (!c.from_usr_bin.empty()) Unhide("/usr/bin");
    if (!c.from_usr_sbin.empty()) Unhide("/usr/sbin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[ERROR] Deployment failed: programs missing on this host: " + c.missing + "\n");
    EXPECT_EQ(Traces(), std::vector<std::string>{});
  }
}

// The run's own programs are looked for on the installer's PATH; the
// helpers' on the fixed path systemd gives the services, whatever the
// installer's PATH holds.
TEST(PreflightTest, RunProgramsOnTheRunsPathHelperProgramsOnTheServicesPath) {
  RequireLightSandbox();
  fs::create_directories("/tmp/elsewhere");
  fs::create_symlink("/usr/bin/nc", "/tmp/elsewhere/nc");
  Hide("/usr/bin", {"nc"});
  const auto r = Install("PATH=/tmp/elsewhere:/usr/bin:/bin");
  Unhide("/usr/bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[ERROR] Deployment failed: programs missing on this host: useradd (passwd), usermod "
            "(passwd), nc (netcat-openbsd)\n");
  EXPECT_EQ(Traces(), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvorn
