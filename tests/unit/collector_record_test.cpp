// The record of the installed collector's digests, and whether the install
// directory still holds the collector the release lists; on a scratch
// install directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "internal/installer/checksum.h"
#include "internal/installer/collector_record.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrDie;
using testing::RunProcess;
using testing::WriteFileOrDie;

const std::string kArchive = "otelcol-contrib_0.113.0_linux_amd64.tar.gz";
// A made-up digest: no archive is hashed or stored here, and the tests only need the same value
// recorded and listed.
const std::string kListed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The contents are hashed and compared but not run, so a short script can stand for the collector.
const std::string kCollector = "#!/bin/sh\necho collector\n";

class CollectorRecordTest : public ::testing::Test {
 protected:
  // Umask 022 takes nothing away from 0755, whereas a caller's 077 would turn it into 0700. The
  // digest is computed from the file just written, so it stays right if kCollector changes.
  void SetUp() override {
    ::umask(022);
    fs::create_directories(dir_ + "/bin");
    WriteFileOrDie(executable_, kCollector, 0755);
    auto digest = FileSHA256(executable_);
    ASSERT_TRUE(digest);
    digest_ = *digest;
  }

  talvorn::testing::ScratchDir scratch_{"tvn-collector-record"};
  // This folder does not exist until SetUp creates it together with bin.
  const std::string dir_ = scratch_.path() + "/opt/otel-collector";
  const std::string executable_ = dir_ + "/bin/otelcol-contrib";
  std::string digest_;
};

TEST_F(CollectorRecordTest, IsWrittenRootOnlyInTheFormSha256sumChecks) {
  EXPECT_FALSE(HasCollectorRecord(dir_));
  const CollectorRecord record{.archive_sha256 = kListed, .executable_sha256 = digest_};
  ASSERT_TRUE(WriteCollectorRecord(dir_, kArchive, record));
  const std::string path = dir_ + "/otelcol-contrib.sha256";
  EXPECT_EQ(CollectorRecordPath(dir_), path);
  EXPECT_TRUE(HasCollectorRecord(dir_));
  EXPECT_EQ(testing::FileMode(path), 0600);
  EXPECT_EQ(ReadFileOrDie(path), kListed + "  " + kArchive + "\n" + digest_ + "  bin/otelcol-contrib\n");

  // sha256sum(1), run in the install directory, checks the executable.
  const auto check = [&] {
    return RunProcess(
        {"sh", "-c", "cd \"$0\" && sha256sum -c --ignore-missing otelcol-contrib.sha256", dir_});
  };
  auto checked = check();
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "bin/otelcol-contrib: OK\n");
  WriteFileOrDie(executable_, "altered\n", 0755);
  EXPECT_NE(check().status, 0);
}

// A record is accepted only with one well-formed digest for this very archive and a line for the
// executable, in either order. Anything else gives no record at all, not a partly filled one.
TEST_F(CollectorRecordTest, ParsesOnlyARecordOfTheSameArchive) {
  const std::string executable_line = digest_ + "  bin/otelcol-contrib\n";
  struct Case {
    const char* label;
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"as written", FormatCollectorRecord(kArchive, {kListed, digest_}), true},
      {"lines the other way round", executable_line + kListed + "  " + kArchive + "\n", true},
      {"another release's archive",
       kListed + "  otelcol-contrib_0.114.0_linux_amd64.tar.gz\n" + executable_line, false},
      {"another architecture's archive",
       kListed + "  otelcol-contrib_0.113.0_linux_arm64.tar.gz\n" + executable_line, false},
      {"no executable line", kListed + "  " + kArchive + "\n", false},
      {"malformed archive digest", "xyz  " + kArchive + "\n" + executable_line, false},
      {"two archive digests",
       kListed + "  " + kArchive + "\n" + std::string(64, 'a') + "  " + kArchive + "\n" + executable_line,
       false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto record = ParseCollectorRecord(c.text, kArchive);
    EXPECT_EQ(record.has_value(), c.found);
    if (c.found) {
      // The EXPECT above does not stop the test, so value_or supplies an empty record when none
      // was found, and the comparisons fail instead of reading an empty optional.
      const CollectorRecord read = record.value_or(CollectorRecord{});
      EXPECT_EQ(read.archive_sha256, kListed);
      EXPECT_EQ(read.executable_sha256, digest_);
    }
  }
}

// Only an unchanged executable from the archive the release lists counts as
// in place; everything else makes the installer download again.
TEST_F(CollectorRecordTest, UnchangedOnlyForTheListedArchiveAndTheRecordedExecutable) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    bool unchanged;
  };
  const std::string record_path = dir_ + "/otelcol-contrib.sha256";
  const Case cases[] = {
      {"as installed", [] {}, true},
      {"no record", [&] { fs::remove(record_path); }, false},
      {"record unreadable (a directory)",
       [&] {
         fs::remove(record_path);
         fs::create_directory(record_path);
       },
       false},
      {"record of another archive",
       [&] {
         WriteFileOrDie(record_path, FormatCollectorRecord("otelcol-contrib_0.113.0_linux_arm64.tar.gz",
                                                           {kListed, digest_}));
       },
       false},
      {"the release lists another digest",
       [&] { ASSERT_TRUE(WriteCollectorRecord(dir_, kArchive, {std::string(64, 'e'), digest_})); },
       false},
      {"executable altered", [&] { WriteFileOrDie(executable_, "#!/bin/sh\necho other\n", 0755); },
       false},
      {"executable missing", [&] { fs::remove(executable_); }, false},
      {"executable no longer executable", [&] { fs::permissions(executable_, fs::perms(0644)); }, false},
      {"executable writable by its group", [&] { fs::permissions(executable_, fs::perms(0775)); }, false},
      {"executable a link to the same content",
       [&] {
         WriteFileOrDie(dir_ + "/elsewhere", kCollector, 0755);
         fs::remove(executable_);
         fs::create_symlink(dir_ + "/elsewhere", executable_);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/bin");
    WriteFileOrDie(executable_, kCollector, 0755);
    ASSERT_TRUE(WriteCollectorRecord(dir_, kArchive, {kListed, digest_}));
    c.arrange();
    EXPECT_EQ(CollectorUnchanged(dir_, kArchive, kListed), c.unchanged);
  }
}

}  // namespace
}  // namespace talvorn::installer
