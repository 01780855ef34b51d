// The configuration files step on a (throwaway) host, with stand-ins for
// chown and kubectl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/installer/collector_config.h"
#include "internal/installer/config.h"
#include "internal/installer/scripts.h"
#include "internal/installer/systemd_installer.h"
#include "internal/system/files.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

using talvorn::testing::FileMode;
using talvorn::testing::InstallStandIn;
using talvorn::testing::ReadFileOrDie;
using talvorn::testing::WriteFileOrDie;

constexpr const char* kEntity = "123e4567-e89b-42d3-a456-426614174000";
const std::string kConfigDir = "/etc/otel-collector";
const std::string kEnvFile = "/etc/otel-collector/otel-collector.env";
const std::string kConfigFile = "/etc/otel-collector/config.yaml";
const std::string kResponder = "/opt/otel-collector/custom-metrics-server.sh";
const std::string kLogger = "/opt/otel-collector/process-metrics-logger.sh";
const std::string kJournalctl = "/opt/otel-collector/libexec/journalctl";
const std::string kLogDirectory = "/var/log/otel-collector";
const std::string kDataDirectory = "/var/lib/tvn-collector-agent";
const std::string kStorage = "/var/lib/tvn-collector-agent/storage";
const std::string kAdminConf = "/etc/kubernetes/admin.conf";

const std::string kChownCalls = "/tmp/chown-calls";
const std::string kChownFail = "/tmp/chown-fail";  // holds the path to refuse
const std::string kKubectlCalls = "/tmp/kubectl-calls";

// Gives an empty string for a file that does not exist, so a call log that was never created
// compares equal to "" and means that no call was made.
std::string ReadIfPresent(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0 ? ReadFileOrDie(path) : "";
}

uid_t OwnerOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

std::string EnvText(const std::string& cluster, const std::string& token_line = "") {
  return "GATEWAY_OTLP_ENDPOINT=https://gateway.test:4318\n"
         "HOSTNAME=sandbox-host\n"
         "K8S_CLUSTER_NAME=" +
         cluster +
         "\n"
         "OU=ops\n"
         "ENTITY_ID=123e4567-e89b-42d3-a456-426614174000\n" +
         token_line;
}

const std::string kConfigChowns =
    "root:root /etc/otel-collector/otel-collector.env\n"
    "root:root /etc/otel-collector/config.yaml\n"
    "root:root /etc/otel-collector\n";
const std::string kAllChowns = kConfigChowns +
                               "root:root /var/log/otel-collector\n"
                               "root:root /var/lib/tvn-collector-agent/storage\n";

class GenerateConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talvorn::testing::RequireLightSandbox();
    ::umask(022);
    // Only the stand-ins are on the search path: kubectl exists exactly when
    // a test installs one.
    ::setenv("PATH", "/usr/local/sbin", 1);
    InstallStandIn("chown",
                   "echo \"$*\" >> " + kChownCalls +
                       "\n"
                       "if [ -f " +
                       kChownFail + " ] && [ \"$2\" = \"$(< " + kChownFail +
                       ")\" ]; then\n"
                       "  echo 'chown: changing ownership: operation not permitted' >&2; exit 1\n"
                       "fi\n"
                       "exec /usr/bin/chown \"$@\"");
    config_ = talvorn::testing::TestConfig("gateway.test:4318", "ops");
    Clean();
  }

  // The host as the steps before this one leave it.
  void Clean() {
    std::filesystem::remove_all(kConfigDir);
    std::filesystem::remove_all("/opt/otel-collector");
    std::filesystem::remove_all(kLogDirectory);
    std::filesystem::remove_all(kDataDirectory);
    std::filesystem::create_directories("/opt/otel-collector/bin");
    for (const auto& path : {kChownCalls, kChownFail, kKubectlCalls}) ::unlink(path.c_str());
  }

  // A new installer is built on each call, so changes made to config_ since the last run take
  // effect. The result leaves the lambda through a captured variable because CaptureStdout returns
  // the printed text.
  Result<> Run(std::string* out) {
    auto installer = NewSystemdInstaller(config_);
    Result<> result;
    *out = talvorn::testing::CaptureStdout([&] { result = installer.generateConfig(kEntity); });
    return result;
  }

  Config config_;
};

TEST_F(GenerateConfigTest, WritesEveryFileAndASecondRunIsByteIdentical) {
  std::string out;
  auto result = Run(&out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(out, "Generating configuration...\nConfiguration created\n");

  EXPECT_EQ(ReadFileOrDie(kEnvFile), EnvText("default-cluster"));
  EXPECT_EQ(ReadFileOrDie(kConfigFile), GenerateOtelConfig(false));
  EXPECT_EQ(ReadFileOrDie(kResponder), kCustomMetricsServerScript);
  EXPECT_EQ(ReadFileOrDie(kLogger), kProcessMetricsLoggerScript);
  EXPECT_EQ(ReadFileOrDie(kJournalctl), kJournalctlScript);
  EXPECT_EQ(FileMode(kConfigDir), 0750);
  EXPECT_EQ(FileMode(kEnvFile), 0640);
  EXPECT_EQ(FileMode(kConfigFile), 0644);
  EXPECT_EQ(FileMode(kResponder), 0755);
  EXPECT_EQ(FileMode(kLogger), 0755);
  EXPECT_EQ(FileMode(kJournalctl), 0755);
  EXPECT_EQ(FileMode(kLogDirectory), 0755);
  EXPECT_EQ(FileMode(kStorage), 0700);
  // The directory goes to root after the two files inside it.
  EXPECT_EQ(ReadIfPresent(kChownCalls), kAllChowns);

  const std::string files[] = {kEnvFile, kConfigFile, kResponder, kLogger, kJournalctl};
  std::vector<std::string> first;
  for (const auto& file : files) first.push_back(ReadFileOrDie(file));
  result = Run(&out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(ReadFileOrDie(files[i]), first[i]);
  }
  EXPECT_EQ(ReadIfPresent(kChownCalls), kAllChowns + kAllChowns);
}

TEST_F(GenerateConfigTest, ATokenAddsItsLineAndTurnsOnAuthentication) {
  // The characters +, / and = have to reach the file as they are, without quotes or escapes.
  config_.GatewayToken = "tok.en+/=";
  std::string out;
  auto result = Run(&out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(ReadFileOrDie(kEnvFile), EnvText("default-cluster", "GATEWAY_TOKEN=tok.en+/=\n"));
  EXPECT_EQ(ReadFileOrDie(kConfigFile), GenerateOtelConfig(true));
}

TEST_F(GenerateConfigTest, WorksOutTheClusterName) {
  struct Case {
    const char* label;
    std::string configured;
    bool admin_conf;
    const char* kubectl;  // the stand-in's body after it records its call; null: none
    std::string cluster;
    std::string kubectl_calls;
  };
  const std::string asked = "--kubeconfig=/etc/kubernetes/admin.conf config current-context\n";
  const Case cases[] = {
      {"context with surrounding white space", "", true, "printf ' \\t prod-east \\n\\n'", "prod-east",
       asked},
      {"context of white space only", "", true, "printf ' \\n\\r\\n'", "default-cluster", asked},
      {"kubectl fails", "", true, "echo 'error: current-context is not set' >&2; exit 1",
       "default-cluster", asked},
      {"no kubectl", "", true, nullptr, "default-cluster", ""},
      {"no admin.conf", "", false, "echo unused", "default-cluster", ""},
      {"configured name wins", "given name", true, "echo unused", "given name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Clean();
    std::filesystem::remove_all("/etc/kubernetes");
    ::unlink("/usr/local/sbin/kubectl");
    if (c.admin_conf) {
      std::filesystem::create_directories("/etc/kubernetes");
      WriteFileOrDie(kAdminConf, "apiVersion: v1\n", 0600);
    }
    if (c.kubectl != nullptr) {
      InstallStandIn("kubectl", "echo \"$*\" >> " + kKubectlCalls + "\n" + c.kubectl);
    }
    config_.ClusterName = c.configured;
    std::string out;
    auto result = Run(&out);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(out, "Generating configuration...\nConfiguration created\n");
    EXPECT_EQ(ReadFileOrDie(kEnvFile), EnvText(c.cluster));
    EXPECT_EQ(ReadIfPresent(kKubectlCalls), c.kubectl_calls);
  }
}

// The cluster-name query is a kubectl run like any other: it is given the
// kubeconfig that discovery finds, announced when it is the sudo user's.
TEST_F(GenerateConfigTest, TheClusterNameQueryGetsTheDiscoveredKubeconfig) {
  // Both files are needed: admin.conf makes the installer ask kubectl at all, and alice's file is
  // what discovery should find. The flag and the variable therefore name different files in the
  // recorded call.
  std::filesystem::create_directories("/etc/kubernetes");
  WriteFileOrDie(kAdminConf, "apiVersion: v1\n", 0600);
  std::filesystem::create_directories("/home/alice/.kube");
  WriteFileOrDie("/home/alice/.kube/config", "apiVersion: v1\n", 0600);
  ::unsetenv("KUBECONFIG");
  ::unsetenv("SUDO_HOME");
  ::setenv("SUDO_USER", "alice", 1);
  InstallStandIn("kubectl", "echo \"$* KUBECONFIG=$KUBECONFIG\" >> " + kKubectlCalls + "\necho prod");
  std::string out;
  Result<> result;
  // Run captures stdout inside this capture of stderr, so the notice is checked apart from the
  // progress text.
  const std::string err = talvorn::testing::CaptureStderr([&] { result = Run(&out); });
  ::unsetenv("SUDO_USER");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(err, "[INFO] Using kubeconfig from sudo user: /home/alice/.kube/config\n");
  EXPECT_EQ(ReadIfPresent(kKubectlCalls),
            "--kubeconfig=/etc/kubernetes/admin.conf config current-context "
            "KUBECONFIG=/home/alice/.kube/config\n");
  EXPECT_EQ(ReadFileOrDie(kEnvFile), EnvText("prod"));
}

// Mode 0600 grants nothing to the group or others, so the tightening of the environment file has
// nothing to remove here and all four files can be held to the same rule.
TEST_F(GenerateConfigTest, ExistingFilesAndDirectoriesKeepTheirModes) {
  ASSERT_EQ(::mkdir(kConfigDir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(kLogDirectory.c_str(), 0700), 0);
  for (const auto& file : {kEnvFile, kConfigFile, kResponder, kLogger}) {
    WriteFileOrDie(file, "old content that is longer than nothing\n", 0600);
    // An owner other than root makes the handover visible. If root owned the files from the start,
    // the owner checks below could not tell a changed file from an untouched one.
    ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);
  }
  std::string out;
  auto result = Run(&out);
  ASSERT_TRUE(result.has_value()) << result.error().message();

  EXPECT_EQ(FileMode(kConfigDir), 0700);
  EXPECT_EQ(FileMode(kLogDirectory), 0700);
  for (const auto& file : {kEnvFile, kConfigFile, kResponder, kLogger}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(FileMode(file), 0600);
  }
  EXPECT_EQ(ReadFileOrDie(kEnvFile), EnvText("default-cluster"));
  EXPECT_EQ(ReadFileOrDie(kResponder), kCustomMetricsServerScript);
  // The configuration files are handed to root; the scripts keep their owner.
  EXPECT_EQ(OwnerOf(kEnvFile), 0u);
  EXPECT_EQ(OwnerOf(kConfigFile), 0u);
  EXPECT_EQ(OwnerOf(kResponder), 1234u);
  EXPECT_EQ(OwnerOf(kLogger), 1234u);
}

// The storage folder holds the collector's place in its inputs and its
// queue: a rerun keeps what is in it, and gives the folder back to root
// alone however it was left.
TEST_F(GenerateConfigTest, TheStorageFolderKeepsItsContentAndBecomesRootsAlone) {
  std::filesystem::create_directories(kStorage);
  ASSERT_EQ(::chmod(kStorage.c_str(), 0755), 0);
  ASSERT_EQ(::chown(kStorage.c_str(), 1234, 1234), 0);
  const std::string kept = kStorage + "/exporter_otlphttp__logs";
  WriteFileOrDie(kept, "queued batches\n", 0600);
  std::string out;
  auto result = Run(&out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(FileMode(kStorage), 0700);
  EXPECT_EQ(OwnerOf(kStorage), 0u);
  EXPECT_EQ(ReadFileOrDie(kept), "queued batches\n");
}

// The one exception to "an existing file keeps its mode": the environment
// file loses any access for others and write access for the group, on every
// run, whether its content changes or not.
TEST_F(GenerateConfigTest, AnEnvFileOthersCouldReadIsTightenedWithAWarning) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {0644, 0640}, {0664, 0640}, {0666, 0640}, {0604, 0600}, {0620, 0600},
      {0660, 0640}, {0640, 0640}, {0600, 0600}, {0440, 0440},
  };
  for (const Case& c : cases) {
    for (const std::string token : {"", "tok-3Zq"}) {
      SCOPED_TRACE(::testing::Message() << std::oct << c.before << (token.empty() ? "" : " token"));
      Clean();
      ASSERT_EQ(::mkdir(kConfigDir.c_str(), 0750), 0);
      // Without a token the file already holds what the run writes.
      WriteFileOrDie(kEnvFile, token.empty() ? EnvText("default-cluster") : "old\n", 0600);
      ASSERT_EQ(::chmod(kEnvFile.c_str(), c.before), 0);
      config_.GatewayToken = token;
      std::string out;
      auto result = Run(&out);
      ASSERT_TRUE(result.has_value()) << result.error().message();

      char warning[128] = "";
      if (c.after != c.before) {
        std::snprintf(warning, sizeof warning, "Warning: tightened permissions of %s from %04o to %04o\n",
                      kEnvFile.c_str(), static_cast<unsigned>(c.before), static_cast<unsigned>(c.after));
      }
      EXPECT_EQ(out, "Generating configuration...\n" + std::string(warning) + "Configuration created\n");
      EXPECT_EQ(FileMode(kEnvFile), static_cast<int>(c.after));
      EXPECT_EQ(ReadFileOrDie(kEnvFile),
                EnvText("default-cluster", token.empty() ? "" : "GATEWAY_TOKEN=" + token + "\n"));
    }
  }
  // A new file gets 0640 and no warning, whatever the umask lets through.
  Clean();
  ::umask(0);
  config_.GatewayToken = "";
  std::string out;
  auto result = Run(&out);
  ::umask(022);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(out, "Generating configuration...\nConfiguration created\n");
  EXPECT_EQ(FileMode(kEnvFile), 0640);
}

TEST_F(GenerateConfigTest, StopsAtTheFirstFailingAction) {
  struct Case {
    const char* label;
    std::function<void(Config&)> arrange;
    std::string error;
    std::vector<std::string> written;  // of env, config, the two scripts
    std::string chowns;
  };
  auto refuse_chown_of = [](const std::string& path) {
    return [path](Config&) { WriteFileOrDie(kChownFail, path, 0644); };
  };
  const Case cases[] = {
      {"config dir cannot be made",
       [](Config& c) { c.ConfigDir = "/etc/hostname/otel"; },
       "failed to create config dir: mkdir /etc/hostname: not a directory",
       {},
       ""},
      {"env file cannot be written",
       [](Config&) { std::filesystem::create_directories(kEnvFile); },
       "failed to write env file: open /etc/otel-collector/otel-collector.env: is a directory",
       {},
       ""},
      {"chown of the env file fails",
       refuse_chown_of(kEnvFile),
       "failed to chown env file: exit status 1",
       {kEnvFile},
       "root:root /etc/otel-collector/otel-collector.env\n"},
      {"config file cannot be written",
       [](Config&) { std::filesystem::create_directories(kConfigFile); },
       "failed to write config file: open /etc/otel-collector/config.yaml: is a directory",
       {kEnvFile},
       "root:root /etc/otel-collector/otel-collector.env\n"},
      {"chown of the config file fails",
       refuse_chown_of(kConfigFile),
       "failed to chown config file: exit status 1",
       {kEnvFile, kConfigFile},
       "root:root /etc/otel-collector/otel-collector.env\n"
       "root:root /etc/otel-collector/config.yaml\n"},
      {"chown of the config dir fails",
       refuse_chown_of(kConfigDir),
       "failed to chown config dir: exit status 1",
       {kEnvFile, kConfigFile},
       "root:root /etc/otel-collector/otel-collector.env\n"
       "root:root /etc/otel-collector/config.yaml\n"
       "root:root /etc/otel-collector\n"},
      {"install dir missing",
       [](Config& c) { c.InstallDir = "/opt/missing"; },
       "failed to write metrics script: open /opt/missing/custom-metrics-server.sh: "
       "no such file or directory",
       {kEnvFile, kConfigFile},
       kConfigChowns},
      {"logger script cannot be written",
       [](Config&) { std::filesystem::create_directories(kLogger); },
       "failed to write process metrics script: open "
       "/opt/otel-collector/process-metrics-logger.sh: is a directory",
       {kEnvFile, kConfigFile, kResponder},
       kConfigChowns},
      {"journalctl script cannot be written",
       [](Config&) { std::filesystem::create_directories(kJournalctl); },
       "failed to write journalctl script: open /opt/otel-collector/libexec/journalctl: is a directory",
       {kEnvFile, kConfigFile, kResponder, kLogger},
       kConfigChowns},
      {"log dir cannot be made",
       [](Config&) { WriteFileOrDie(kLogDirectory, "", 0644); },
       "failed to create process log dir: mkdir /var/log/otel-collector: not a directory",
       {kEnvFile, kConfigFile, kResponder, kLogger},
       kConfigChowns},
      {"chown of the log dir fails",
       refuse_chown_of(kLogDirectory),
       "failed to chown process log dir: exit status 1",
       {kEnvFile, kConfigFile, kResponder, kLogger},
       kConfigChowns + "root:root /var/log/otel-collector\n"},
      {"storage dir cannot be made",
       [](Config&) { WriteFileOrDie(kDataDirectory, "", 0644); },
       "failed to create storage dir: mkdir /var/lib/tvn-collector-agent: not a directory",
       {kEnvFile, kConfigFile, kResponder, kLogger},
       kConfigChowns + "root:root /var/log/otel-collector\n"},
      {"chown of the storage dir fails",
       refuse_chown_of(kStorage),
       "failed to chown storage dir: exit status 1",
       {kEnvFile, kConfigFile, kResponder, kLogger},
       kAllChowns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Clean();
    ::unlink(kLogDirectory.c_str());
    ::unlink(kDataDirectory.c_str());
    config_.ConfigDir = kConfigDir;
    config_.InstallDir = "/opt/otel-collector";
    c.arrange(config_);
    std::string out;
    auto result = Run(&out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(out, "Generating configuration...\n");
    EXPECT_EQ(ReadIfPresent(kChownCalls), c.chowns);
    for (const auto& file : {kEnvFile, kConfigFile, kResponder, kLogger}) {
      SCOPED_TRACE(file);
      const bool expected = std::find(c.written.begin(), c.written.end(), file) != c.written.end();
      struct stat st{};
      EXPECT_EQ(::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode), expected);
    }
  }
}

// The environment file holds one variable per line, so a token of "secret-token\nEXTRA=1" would
// add a second variable. The value is rejected before the file is opened for writing, and the
// error names the variable without repeating its value.
TEST_F(GenerateConfigTest, ALineBreakInAValueLeavesTheEnvFileUntouched) {
  struct Case {
    const char* label;
    std::string ou, token, error;
  };
  const Case cases[] = {
      {"token", "ops", "secret-token\nEXTRA=1",
       "failed to write env file: value of GATEWAY_TOKEN holds a line break"},
      {"organizational unit", "ops\r\nOU=other", "",
       "failed to write env file: value of OU holds a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Clean();
    ASSERT_EQ(::mkdir(kConfigDir.c_str(), 0750), 0);
    WriteFileOrDie(kEnvFile, "previous\n", 0640);
    // Both values are set in each case, so the bad token of the first does not reach the second,
    // which expects the error about OU.
    config_.OU = c.ou;
    config_.GatewayToken = c.token;
    std::string out;
    auto result = Run(&out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(ReadFileOrDie(kEnvFile), "previous\n");
    EXPECT_FALSE(std::filesystem::exists(kConfigFile));
    EXPECT_EQ(ReadIfPresent(kChownCalls), "");
  }
}

}  // namespace
}  // namespace talvorn::installer
