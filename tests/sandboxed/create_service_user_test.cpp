// The service account with the real id, useradd, usermod, getent and chown,
// on the sandbox's copy of the account files.
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "internal/installer/config.h"
#include "internal/installer/systemd_installer.h"
#include "internal/system/files.h"
#include "internal/system/interrupt.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

namespace fs = std::filesystem;
using system::CatchInterrupts;
using system::ForgetInterruptForTesting;
using testing::CaptureStdout;
using testing::RunProcess;

const std::string kData = "/var/lib/tvn-collector-agent";

// ASSERT_EQ returns from this helper alone: a failed command marks the test as failed, but the
// caller carries on.
void Must(const std::vector<std::string>& argv) {
  const auto r = RunProcess(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

// getent exits with a nonzero status for an unknown group; any other failure of getent reads as
// absence too.
bool GroupExists(const std::string& name) { return RunProcess({"getent", "group", name}).status == 0; }

// The group list of the account, as `id -nG` prints it.
std::string Groups(const std::string& user) { return RunProcess({"id", "-nG", user}).out; }

// Names instead of ids, so that a test can expect otel:otel whatever id useradd picks. The
// comparison and the stream operator let EXPECT_EQ compare and print it.
struct Owner {
  std::string user;
  std::string group;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Owner& o) { return os << o.user << ":" << o.group; }

// An id without an entry comes back as its number and a path that cannot be read as ?:?, so both
// show up in a failed comparison.
Owner OwnerOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {"?", "?"};
  const passwd* pw = ::getpwuid(st.st_uid);
  const group* gr = ::getgrgid(st.st_gid);
  // The pointers lead to static storage that later lookups may overwrite, so the names are copied
  // into strings here.
  return {pw != nullptr ? pw->pw_name : std::to_string(st.st_uid),
          gr != nullptr ? gr->gr_name : std::to_string(st.st_gid)};
}

class ServiceUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RequireLightSandbox();
    ::umask(022);
    // Reset would delete an account that was there before; a fatal failure in SetUp keeps the test
    // body from running.
    ASSERT_NE(RunProcess({"id", "-u", "otel"}).status, 0) << "the account exists before the test";
  }

  // Makes the set of journal groups on the host exactly `wanted`.
  void HaveGroups(bool systemd_journal, bool adm) {
    // The first element spells out its type because the loop deduces the type of the whole braced
    // list from it.
    for (const auto& [name, wanted] :
         {std::pair<std::string, bool>{"systemd-journal", systemd_journal}, {"adm", adm}}) {
      // The present state is looked at first: groupadd fails on an existing group and groupdel on
      // a missing one, and Must would report either.
      if (wanted && !GroupExists(name)) Must({"groupadd", "--system", name});
      if (!wanted && GroupExists(name)) Must({"groupdel", name});
    }
  }

  // Removes what an earlier run made.
  void Reset() {
    // The user goes first, since groupdel refuses a group that is still a user's primary one.
    // userdel may already have removed the group, hence the second check.
    if (RunProcess({"id", "-u", "otel"}).status == 0) Must({"userdel", "otel"});
    if (GroupExists("otel")) Must({"groupdel", "otel"});
    fs::remove_all(kData);
  }

  // Each call builds a new installer, so nothing but the system itself carries over between runs.
  Result<> Create(std::string* out) {
    Config config;
    auto installer = NewSystemdInstaller(config);
    Result<> result;
    *out = CaptureStdout([&] { result = installer.createServiceUser(); });
    return result;
  }
};

// systemd-journal wins when both groups exist, adm is the fallback, and with neither the step
// still succeeds with a warning.
TEST_F(ServiceUserTest, FreshHostGetsASystemAccountInTheJournalGroupAndTheDataDirectory) {
  struct Case {
    const char* label;
    bool systemd_journal;
    bool adm;
    std::string line;    // the group line
    std::string groups;  // `id -nG otel` afterwards
  };
  const Case cases[] = {
      {"both groups: only systemd-journal is used", true, true,
       "Added otel user to systemd-journal group for log access\n", "otel systemd-journal\n"},
      {"only adm", false, true, "Added otel user to adm group for log access\n", "otel adm\n"},
      {"neither group", false, false,
       "Warning: Neither systemd-journal nor adm group found, journal log access may be limited\n",
       "otel\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    HaveGroups(c.systemd_journal, c.adm);
    std::string out;
    auto result = Create(&out);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(out, "Creating service user...\nCreated user: otel\n" + c.line);
    // id prints the primary group first, so this also shows that the account got a group of its
    // own.
    EXPECT_EQ(Groups("otel"), c.groups);

    const passwd* pw = ::getpwnam("otel");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_shell, "/bin/false");
    EXPECT_LT(pw->pw_uid, 1000u) << "not a system account";
    // The passwd entry names a home directory in any case; the check is that nothing was made at
    // that path.
    EXPECT_FALSE(fs::exists(pw->pw_dir)) << "a home directory was created";

    EXPECT_EQ(testing::FileMode(kData), 0750);
    EXPECT_EQ(OwnerOf(kData), (Owner{"otel", "otel"}));
    EXPECT_EQ(OwnerOf("/var/lib"), (Owner{"root", "root"}));
  }
}

// The account is in no journal group although both exist, so a run that went on past the existing
// account would change the group list or make the data directory.
TEST_F(ServiceUserTest, ExistingAccountIsLeftExactlyAsItIs) {
  HaveGroups(true, true);
  Must({"useradd", "--system", "otel"});
  std::string out;
  auto result = Create(&out);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out, "Creating service user...\nUser otel already exists\n");
  EXPECT_EQ(Groups("otel"), "otel\n");
  EXPECT_FALSE(fs::exists(kData));
}

// Setting the mode of an existing directory would turn 0700 into 0750, and a recursive change of
// owner would reach the file inside.
TEST_F(ServiceUserTest, ExistingDataDirectoryKeepsItsModeAndOnlyItselfChangesOwner) {
  HaveGroups(true, true);
  fs::create_directories(kData);
  ::chmod(kData.c_str(), 0700);
  testing::WriteFileOrDie(kData + "/entity_id", "7d444840-9dc0-11d1-b245-5ffdce74fad2\n", 0644);
  std::string out;
  auto result = Create(&out);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testing::FileMode(kData), 0700);
  EXPECT_EQ(OwnerOf(kData), (Owner{"otel", "otel"}));
  EXPECT_EQ(OwnerOf(kData + "/entity_id"), (Owner{"root", "root"}));
}

TEST_F(ServiceUserTest, FailingGroupMembershipIsAWarningAndOnlyOneGroupIsTried) {
  // printf repeats its format for each argument, hence the space at the end of the expected calls.
  // The log is appended to, so a second attempt in one run would add a line.
  testing::InstallStandIn("usermod",
                          "printf '%s ' \"$@\" >> /tmp/usermod.calls; echo >> /tmp/usermod.calls\n"
                          "echo 'usermod: cannot lock /etc/group' >&2; exit 6");
  struct Case {
    const char* label;
    bool systemd_journal;
    std::string warning;
    std::string call;
  };
  const Case cases[] = {
      {"systemd-journal", true, "Warning: failed to add otel to systemd-journal group: exit status 6\n",
       "-a -G systemd-journal otel \n"},
      {"adm", false, "Warning: failed to add otel to adm group: exit status 6\n", "-a -G adm otel \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    // adm exists in both rows: in the first it is there to fall back on and still must not be
    // tried.
    HaveGroups(c.systemd_journal, true);
    ::unlink("/tmp/usermod.calls");
    std::string out;
    auto result = Create(&out);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(out, "Creating service user...\nCreated user: otel\n" + c.warning);
    EXPECT_EQ(testing::ReadFileOrDie("/tmp/usermod.calls"), c.call);
    // The change of owner still happens after the warning.
    EXPECT_EQ(OwnerOf(kData), (Owner{"otel", "otel"}));
  }
}

TEST_F(ServiceUserTest, AccountAndOwnershipFailuresEndTheStep) {
  HaveGroups(true, true);
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error;
    std::string out;
    bool data_dir;  // whether the data directory is there afterwards
  };
  // The expected output shows how far a run got. In the row without a group of its own, chown
  // fails on the missing otel group after the directory was made, so data_dir is true.
  const Case cases[] = {
      {"useradd fails", [] { testing::InstallStandIn("useradd", "exit 1"); },
       "failed to create user: exit status 1", "Creating service user...\n", false},
      {"id cannot report an existing account: useradd decides",
       [] {
         // With id failing, the existing account looks absent; the real useradd then exits with 9,
         // its status for a name in use.
         Must({"useradd", "--system", "otel"});
         testing::InstallStandIn("id", "exit 1");
       },
       "failed to create user: exit status 9", "Creating service user...\n", false},
      {"account made without a group of its own",
       [] { testing::InstallStandIn("useradd", "exec /usr/sbin/useradd --no-user-group \"$@\""); },
       "failed to chown data dir: exit status 1",
       "Creating service user...\nCreated user: otel\n"
       "Added otel user to systemd-journal group for log access\n",
       true},
      // Nothing is handed to the account unless the directory was made.
      {"a file where the data directory goes",
       [] {
         testing::InstallStandIn("chown", "echo chown \"$@\"; exit 1");
         testing::WriteFileOrDie(kData, "");
       },
       "failed to create data dir: mkdir /var/lib/tvn-collector-agent: not a directory",
       "Creating service user...\nCreated user: otel\n"
       "Added otel user to systemd-journal group for log access\n",
       false},
      // getent never runs after an interrupt: no answer, so no "group
      // missing" warning, and nothing further is done.
      {"an interrupt while useradd runs",
       [] {
         // An uncaught SIGINT would end the test program.
         CatchInterrupts();
         // The signal goes to the process that started the script, and only after the real useradd
         // succeeded, so the creation is still reported.
         testing::InstallStandIn("useradd", "/usr/sbin/useradd \"$@\" && kill -INT $PPID");
       },
       "failed to look up group systemd-journal: interrupted by SIGINT",
       "Creating service user...\nCreated user: otel\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove("/usr/local/sbin/useradd");
    fs::remove("/usr/local/sbin/id");
    fs::remove("/usr/local/sbin/chown");
    // A caught interrupt would otherwise still count in the rows that follow.
    ForgetInterruptForTesting();
    Reset();
    c.arrange();
    std::string out;
    auto result = Create(&out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(out, c.out);
    // is_directory is false for the plain file that one row puts at this path.
    EXPECT_EQ(fs::is_directory(kData), c.data_dir);
  }
}

}  // namespace
}  // namespace talvorn::installer
