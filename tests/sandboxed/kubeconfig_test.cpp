// Kubeconfig discovery for kubectl runs, which ask for it through the
// runner's options. The candidates live in /home, /root and
// /etc/kubernetes, so every case runs in a light sandbox; a stand-in kubectl
// reports the KUBECONFIG entries it received.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/system/files.h"
#include "internal/system/kubeconfig.h"
#include "internal/system/runner.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace talvorn::system {
namespace {

using talvorn::testing::CaptureStderr;
using talvorn::testing::CaptureStdout;
using talvorn::testing::ErrorText;
using talvorn::testing::InstallStandIn;
using talvorn::testing::RequireLightSandbox;
using talvorn::testing::WriteFileOrDie;

constexpr const char* kReportKubeconfig = "env | grep '^KUBECONFIG=' || echo 'no KUBECONFIG'";

// A kubectl run as the installer makes one: with what discovery finds.
RunOptions Discovered() { return {.stop_on_interrupt = false, .environment = KubeconfigEnvironment()}; }

void CreateFile(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFileOrDie(path, "apiVersion: v1\n", 0600);
}

class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireLightSandbox();
    // The shell or sudo session that starts the tests may have set these, and any of them could
    // change which candidate wins.
    for (const char* name : {"KUBECONFIG", "SUDO_USER", "SUDO_HOME", "HOME"}) ::unsetenv(name);
  }
};

TEST_F(KubeconfigTest, DiscoveryOrder) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;
    std::string child_sees;
    std::string notice;
  } cases[] = {
      {"KUBECONFIG names an existing file: used, even over the sudo user's",
       {{"KUBECONFIG", "/tmp/kc"}, {"SUDO_USER", "alice"}, {"HOME", "/root"}},
       {"/tmp/kc", "/home/alice/.kube/config", "/root/.kube/config"},
       "KUBECONFIG=/tmp/kc\n",
       ""},
      {"KUBECONFIG missing: the sudo user's home",
       {{"KUBECONFIG", "/tmp/missing"}, {"SUDO_USER", "alice"}, {"HOME", "/root"}},
       {"/home/alice/.kube/config", "/root/.kube/config"},
       "KUBECONFIG=/home/alice/.kube/config\n",
       "[INFO] Using kubeconfig from sudo user: /home/alice/.kube/config\n"},
      {"empty KUBECONFIG is skipped",
       {{"KUBECONFIG", ""}, {"SUDO_USER", "alice"}},
       {"/home/alice/.kube/config"},
       "KUBECONFIG=/home/alice/.kube/config\n",
       "[INFO] Using kubeconfig from sudo user: /home/alice/.kube/config\n"},
      {"SUDO_HOME before /home/USER",
       {{"SUDO_USER", "alice"}, {"SUDO_HOME", "/opt/alice"}},
       {"/opt/alice/.kube/config", "/home/alice/.kube/config"},
       "KUBECONFIG=/opt/alice/.kube/config\n",
       "[INFO] Using kubeconfig from sudo user: /opt/alice/.kube/config\n"},
      {"SUDO_HOME without a kubeconfig: /home/USER",
       {{"SUDO_USER", "alice"}, {"SUDO_HOME", "/opt/alice"}},
       {"/home/alice/.kube/config"},
       "KUBECONFIG=/home/alice/.kube/config\n",
       "[INFO] Using kubeconfig from sudo user: /home/alice/.kube/config\n"},
      {"SUDO_HOME ending in a slash: joined as is",
       {{"SUDO_USER", "alice"}, {"SUDO_HOME", "/opt/alice/"}},
       {"/opt/alice/.kube/config"},
       "KUBECONFIG=/opt/alice//.kube/config\n",
       "[INFO] Using kubeconfig from sudo user: /opt/alice//.kube/config\n"},
      {"SUDO_USER without SUDO_HOME: only /home/USER, then HOME without notice",
       {{"SUDO_USER", "alice"}, {"HOME", "/opt/alice"}},
       {"/opt/alice/.kube/config"},
       "KUBECONFIG=/opt/alice/.kube/config\n",
       ""},
      {"SUDO_HOME without SUDO_USER is ignored",
       {{"SUDO_HOME", "/opt/alice"}},
       {"/opt/alice/.kube/config"},
       "no KUBECONFIG\n",
       ""},
      {"HOME=/root found at the HOME step",
       {{"HOME", "/root"}},
       {"/root/.kube/config", "/etc/kubernetes/admin.conf"},
       "KUBECONFIG=/root/.kube/config\n",
       ""},
      {"admin.conf before /root",
       {{"HOME", "/opt/nobody"}},
       {"/etc/kubernetes/admin.conf", "/root/.kube/config"},
       "KUBECONFIG=/etc/kubernetes/admin.conf\n",
       ""},
      {"/root/.kube/config last", {}, {"/root/.kube/config"}, "KUBECONFIG=/root/.kube/config\n", ""},
      {"a directory counts as present",
       {{"KUBECONFIG", "/tmp"}},
       {"/root/.kube/config"},
       "KUBECONFIG=/tmp\n",
       ""},
      {"no candidate: nothing added",
       {{"SUDO_USER", "alice"}, {"SUDO_HOME", "/opt/alice"}, {"HOME", "/opt/nobody"}},
       {},
       "no KUBECONFIG\n",
       ""},
      {"no candidate: a missing KUBECONFIG passes unchanged",
       {{"KUBECONFIG", "/tmp/missing"}},
       {},
       "KUBECONFIG=/tmp/missing\n",
       ""},
  };
  InstallStandIn("kubectl", kReportKubeconfig);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    for (const auto& file : c.files) CreateFile(file);

    CommandResult out;
    EXPECT_EQ(CaptureStderr([&] { out = RunCommand("kubectl", {}, Discovered()); }), c.notice);
    EXPECT_EQ(ErrorText(out.status), "<none>");
    EXPECT_EQ(out.text, c.child_sees);

    for (const auto& [name, value] : c.env) ::unsetenv(name.c_str());
    for (const char* dir : {"/tmp/kc", "/home/alice", "/opt/alice", "/root/.kube", "/etc/kubernetes"}) {
      std::filesystem::remove_all(dir);
    }
  }
}

TEST_F(KubeconfigTest, PassedThroughRunsDiscoverToo) {
  InstallStandIn("kubectl", kReportKubeconfig);
  CreateFile("/home/bob/.kube/config");
  ::setenv("SUDO_USER", "bob", 1);
  CommandResult run;
  // This kind of run sends the child's output to stdout, so it is captured there and not read from
  // the result. stderr is captured around it to keep the notice separate.
  std::string out;
  const std::string err = CaptureStderr([&] {
    out = CaptureStdout(
        [&] { run = RunCommandWithOutput("kubectl", {"config", "current-context"}, Discovered()); });
  });
  EXPECT_EQ(ErrorText(run.status), "<none>");
  EXPECT_EQ(out, "KUBECONFIG=/home/bob/.kube/config\n");
  EXPECT_EQ(err, "[INFO] Using kubeconfig from sudo user: /home/bob/.kube/config\n");
}

TEST_F(KubeconfigTest, FoundPathReplacesEveryEarlierEntry) {
  // An environment that holds KUBECONFIG (and another variable) twice: the
  // child gets each variable once, with its last value, and the found path.
  InstallStandIn("kubectl", "env | grep -E '^(KUBECONFIG|TVN_TWICE)=' | sort");
  CreateFile("/etc/kubernetes/admin.conf");
  // The new environment replaces the old one completely, so PATH has to be carried over for
  // kubectl, env, grep and sort to be found. The string has to outlive the run because the array
  // only points into it.
  std::string path = std::string("PATH=") + std::getenv("PATH");
  std::vector<char*> env = {path.data(),
                            const_cast<char*>("KUBECONFIG=/tmp/first"),
                            const_cast<char*>("TVN_TWICE=1"),
                            const_cast<char*>("KUBECONFIG=/tmp/second"),
                            const_cast<char*>("TVN_TWICE=2"),
                            nullptr};
  char** saved = environ;
  // setenv keeps one entry per name, so duplicates can only be made by replacing the array.
  // Neither KUBECONFIG path is created here, so discovery moves on to admin.conf. The old pointer
  // is put back before the vector is destroyed.
  environ = env.data();
  auto out = RunCommand("kubectl", {}, Discovered());
  environ = saved;
  EXPECT_EQ(ErrorText(out.status), "<none>");
  EXPECT_EQ(out.text, "KUBECONFIG=/etc/kubernetes/admin.conf\nTVN_TWICE=2\n");
}

TEST_F(KubeconfigTest, MissingKubectlAnnouncesThenFails) {
  CreateFile("/home/alice/.kube/config");
  ::setenv("SUDO_USER", "alice", 1);
  ::setenv("PATH", "/usr/local/sbin", 1);
  CommandResult out;
  // Discovery does not depend on the program being there, so the notice appears even though
  // nothing is started. The failure is then reported as kNotStarted with ENOENT and no output.
  EXPECT_EQ(CaptureStderr([&] { out = RunCommand("kubectl", {"version"}, Discovered()); }),
            "[INFO] Using kubeconfig from sudo user: /home/alice/.kube/config\n");
  EXPECT_EQ(ErrorText(out.status), "exec: \"kubectl\": executable file not found in $PATH");
  EXPECT_EQ(out.end, RunEnd::kNotStarted);
  EXPECT_EQ(out.error_number, ENOENT);
  EXPECT_EQ(out.text, "");
}

// The runner knows no program by name: a run that does not ask, kubectl
// included, gets no discovery and no notice.
TEST_F(KubeconfigTest, OnlyARunThatAsksGetsDiscovery) {
  InstallStandIn("kubectl", kReportKubeconfig);
  InstallStandIn("kubectl-wrapper", kReportKubeconfig);
  CreateFile("/home/alice/.kube/config");
  CreateFile("/etc/kubernetes/admin.conf");
  ::setenv("SUDO_USER", "alice", 1);
  // The plain name, the full path and a similar name behave alike. The sudo user's file and
  // admin.conf both exist, so discovery would have found something if it had run.
  for (const char* program : {"kubectl", "/usr/local/sbin/kubectl", "kubectl-wrapper"}) {
    SCOPED_TRACE(program);
    CommandResult out;
    EXPECT_EQ(CaptureStderr([&] { out = RunCommand(program, {}); }), "");
    EXPECT_EQ(ErrorText(out.status), "<none>");
    EXPECT_EQ(out.text, "no KUBECONFIG\n");
  }
}

}  // namespace
}  // namespace talvorn::system
