// The collector download for real: libcurl and tar against a local HTTPS
// release mirror that answers for the release host, trusted inside the
// sandbox only.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/base/build_settings.h"
#include "internal/installer/config.h"
#include "internal/installer/systemd_installer.h"
#include "internal/system/files.h"
#include "tests/servers/servers.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

namespace fs = std::filesystem;
using testing::CaptureStdout;
using testing::servers::BackgroundServer;
using testing::servers::ReadRecords;

// Runs downloadBinary against a local HTTPS mirror and compares what was printed, installed and
// requested. SetUp gives the mirror a certificate for the release host and maps that name to
// loopback; Publish puts an archive and its checksums file below the mirror's root, and Download
// then runs the step. The mirror's request record tells a full download from a rerun that needs
// the checksums file alone. Installed files, link and digest record stay on disk between runs, so
// tests with several cases restore what the next case relies on.
constexpr const char* kRecord = "/tmp/mirror-requests.jsonl";
// Serves both as the directory below the mirror's root and as the prefix of the request paths the
// tests expect.
const std::string kFolderPath =
    "/open-telemetry/opentelemetry-collector-releases/releases/download/v0.113.0";
const std::string kArchiveName = "otelcol-contrib_0.113.0_linux_amd64.tar.gz";
const std::string kChecksumsName = "opentelemetry-collector-releases_otelcol-contrib_checksums.txt";
const std::string kExecutable = "/opt/otel-collector/bin/otelcol-contrib";
const std::string kLink = "/usr/local/bin/otelcol-contrib";
// The output marks how far a run got: this line alone means it ended before unpacking, kCompleted
// that it installed, and kInPlace that the installed collector was still the listed one.
const std::string kStarted = "Downloading OpenTelemetry Collector...\n";
const std::string kCompleted =
    "Downloading OpenTelemetry Collector...\nInstalling binary...\nBinary installed successfully\n";
const std::string kInPlace =
    "Collector 0.113.0 already installed from the archive the checksums file lists (SHA-256 unchanged)\n";
// Holds the digest of the archive and that of the installed executable. Tests remove or rewrite it
// to steer which path the next run takes.
const std::string kRecordFile = "/opt/otel-collector/otelcol-contrib.sha256";

// sha256sum prints 64 hex digits before the file name. EXPECT is used because ASSERT cannot stand
// in a function that returns a value; after a failed run with no output the result is an empty
// string.
std::string Sha256Of(const std::string& path) {
  auto r = testing::RunProcess({"sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// Names in `dir` that begin with "otel-download-".
std::vector<std::string> DownloadFolders(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // With an error code, a directory that cannot be opened gives an empty range instead of an
  // exception, so an empty result also covers a missing directory.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("otel-download-")) found.push_back(name);
  }
  return found;
}

// Unlike DownloadFolders, this throws for a missing directory. The order of the names is
// unspecified; the callers compare with a list of one name.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Staging names of the executable and of the link, in their directories.
std::vector<std::string> StagingLeftovers() {
  std::vector<std::string> found;
  for (const std::string dir : {"/opt/otel-collector/bin", "/usr/local/bin"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      // The leading dot tells staging names from the installed otelcol-contrib, and the program
      // name tells them from other hidden files in /usr/local/bin.
      if (entry.path().filename().string().starts_with(".otelcol-contrib.")) {
        found.push_back(entry.path());
      }
    }
  }
  return found;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RequireLightSandbox();
    ::umask(022);
    ::unlink(kRecord);
    // The certificate carries the name of the release host, so the check of the host name passes
    // once the authority is trusted and the name leads to loopback. The mirror listens on 443, the
    // port of an https address that names none.
    auto certs = testing::servers::MakeCertificates("/tmp/pki", {kReleaseHost});
    testing::servers::TrustAuthority(certs.ca);
    testing::servers::MapToLoopback({kReleaseHost});
    folder_ = "/tmp/mirror" + kFolderPath;
    fs::create_directories(folder_);
    mirror_ = std::make_unique<BackgroundServer>(
        "release_mirror.py",
        std::vector<std::string>{"--cert", certs.cert, "--key", certs.key, "--root", "/tmp/mirror",
                                 "--port", "443", "--record", kRecord},
        "/tmp");
    // kFolderPath, kArchiveName and the expected messages spell out the same version, so they have
    // to change together.
    config_.CollectorVersion = "0.113.0";
    config_.InstallDir = "/opt/otel-collector";
  }

  // Publishes an archive holding `members` (name -> content; a content of
  // "->TARGET" makes a symbolic link) and a checksums file with its digest,
  // unless `checksums` is given.
  void Publish(const std::map<std::string, std::string>& members,
               const std::string* checksums = nullptr) {
    const std::string staging = "/tmp/staging";
    // Members of an earlier call must not remain: create_symlink fails on a name that is taken.
    fs::remove_all(staging);
    fs::create_directories(staging);
    // Byte-identical archives for identical members, whenever they are made.
    std::vector<std::string> tar = {"tar",
                                    "--mtime=@0",
                                    "--owner=0",
                                    "--group=0",
                                    "--numeric-owner",
                                    "-I",
                                    "gzip -n",
                                    "-cf",
                                    folder_ + "/" + kArchiveName,
                                    "-C",
                                    staging};
    // The map yields its names in sorted order, so the order of members in the archive is fixed as
    // well.
    for (const auto& [name, content] : members) {
      // "->/etc/victim" makes a link to /etc/victim: the first two characters are the marker and
      // are cut off.
      if (content.starts_with("->")) {
        fs::create_symlink(content.substr(2), staging + "/" + name);
      } else {
        // Written without execute bits, so the 0755 that tests find on the installed executable
        // was set by the installer.
        testing::WriteFileOrDie(staging + "/" + name, content, 0644);
      }
      tar.push_back(name);
    }
    ASSERT_EQ(testing::RunProcess(tar).status, 0);
    const std::string digest = Sha256Of(folder_ + "/" + kArchiveName);
    // By default the right line stands between those of two other platforms, with digests of zeros
    // and of f. A lookup that took the first or the last line instead of the one with the
    // archive's name would fail the verification.
    testing::WriteFileOrDie(
        folder_ + "/" + kChecksumsName,
        checksums != nullptr ? *checksums
                             : std::string(64, '0') + "  otelcol-contrib_0.113.0_linux_arm64.tar.gz\n" +
                                   digest + "  " + kArchiveName + "\n" + std::string(64, 'f') +
                                   "  otelcol-contrib_0.113.0_darwin_amd64.tar.gz\n");
  }

  // An earlier installation: an executable and the link to it.
  void InstallOld() {
    // No digest record is written, so the next run treats the host as one installed before records
    // and fetches the archive.
    fs::create_directories("/opt/otel-collector/bin");
    testing::WriteFileOrDie(kExecutable, "old collector\n", 0755);
    // Throws when something is already at the link path, so callers need a host without it.
    fs::create_symlink(kExecutable, kLink);
  }
  void ExpectOldUntouched() {
    EXPECT_EQ(testing::ReadFileOrDie(kExecutable), "old collector\n");
    // read_symlink returns the target as it is stored, without following it, and throws if the
    // path is no link.
    EXPECT_EQ(fs::read_symlink(kLink), kExecutable);
  }

  // The architecture is fixed to match kArchiveName, whatever machine runs the tests. A new
  // installer is built for each call, so a rerun knows of earlier runs only what they left on
  // disk. The captured text replaces the content of `out`, so one string can serve several runs.
  Result<> Download(std::string* out) {
    auto installer = NewSystemdInstaller(config_);
    Result<> result;
    *out = CaptureStdout([&] { result = installer.downloadBinary("amd64"); });
    return result;
  }

  // The release's directory below the mirror's root, where tests also remove or rewrite files
  // between runs.
  std::string folder_;
  std::unique_ptr<BackgroundServer> mirror_;
  // Read again by each Download, so a field set in a test counts from the next call on.
  Config config_;
};

// A script that really runs, so calling it through the link shows that link, mode and content fit
// together.
const std::string kCollectorScript = "#!/bin/sh\necho otelcol-contrib version 0.113.0\n";

TEST_F(DownloadTest, InstallsTheVerifiedExecutableAndLinksIt) {
  Publish({{"otelcol-contrib", kCollectorScript}, {"README.md", "readme\n"}, {"LICENSE", "license\n"}});
  // A wrapper that logs tar's argument vector and the mode of the folder the
  // archive was downloaded into, and runs the real program.
  testing::InstallStandIn("tar",
                          "printf '%s\\n' \"$@\" > /tmp/tar.args\n"
                          "stat -c %a \"$(dirname \"$2\")\" > /tmp/tar.modes\n"
                          "exec /usr/bin/tar \"$@\"");
  // mkdtemp does not create parent directories, so the one TMPDIR names has to exist first.
  fs::create_directories("/tmp/custom-tmp");
  ::setenv("TMPDIR", "/tmp/custom-tmp", 1);

  std::string out;
  auto result = Download(&out);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out, kCompleted);

  EXPECT_EQ(testing::FileMode("/opt/otel-collector/bin"), 0755);
  EXPECT_EQ(testing::FileMode(kExecutable), 0755);
  EXPECT_EQ(testing::ReadFileOrDie(kExecutable), kCollectorScript);
  // The archive holds three members, but only the executable is asked for and unpacked.
  EXPECT_FALSE(fs::exists("/opt/otel-collector/bin/README.md"));
  EXPECT_TRUE(fs::is_symlink(kLink));
  EXPECT_EQ(fs::read_symlink(kLink), kExecutable);
  EXPECT_EQ(testing::RunProcess({kLink}).out, "otelcol-contrib version 0.113.0\n");
  EXPECT_TRUE(DownloadFolders("/tmp/custom-tmp").empty());

  EXPECT_EQ(testing::ReadFileOrDie("/tmp/tar.modes"), "700\n");
  // Unpacked beside the executable, then renamed into place.
  const std::regex tar_args(
      "-xzf\n/tmp/custom-tmp/otel-download-[A-Za-z0-9]{6}"
      "/otelcol-contrib\\.tar\\.gz\n-C\n/opt/otel-collector/bin/"
      "\\.otelcol-contrib\\.tvn-new-[A-Za-z0-9]{6}\notelcol-contrib\n");
  // regex_match has to cover the whole log, so one argument more or less fails too. The six free
  // characters are the suffix that mkdtemp fills in.
  EXPECT_TRUE(std::regex_match(testing::ReadFileOrDie("/tmp/tar.args"), tar_args))
      << testing::ReadFileOrDie("/tmp/tar.args");
  EXPECT_EQ(DirectoryEntries("/opt/otel-collector/bin"), std::vector<std::string>{"otelcol-contrib"});
  EXPECT_TRUE(StagingLeftovers().empty());

  // With no digest record on the host, the archive is fetched first and the checksums file second.
  const auto records = ReadRecords(kRecord);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["path"], kFolderPath + "/" + kArchiveName);
  EXPECT_EQ(records[1]["path"], kFolderPath + "/" + kChecksumsName);
}

// A mirror named for the run (TALVORN_RELEASE_URL) serves the archive and
// the checksums file under the same release path as the built-in host; the
// built-in host is not asked for anything.
TEST_F(DownloadTest, ReleaseSiteOfTheRunServesArchiveAndChecksums) {
  Publish({{"otelcol-contrib", kCollectorScript}});
  const std::string mirror_name = "mirror.internal.test";
  auto certs = testing::servers::MakeCertificates("/tmp/pki", {mirror_name}, "internal");
  testing::servers::MapToLoopback({mirror_name});
  const std::string record = "/tmp/internal-requests.jsonl";
  // Both servers have the same root and could answer alike, so the separate record file is what
  // tells which one was asked.
  BackgroundServer internal("release_mirror.py",
                            {"--cert", certs.cert, "--key", certs.key, "--root", "/tmp/mirror", "--port",
                             "8443", "--record", record},
                            "/tmp");
  // Scheme, host and port without a path: the recorded requests show that the usual release path
  // is appended.
  config_.ReleaseSite = "https://" + mirror_name + ":8443";

  std::string out;
  auto result = Download(&out);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out, kCompleted);
  EXPECT_EQ(testing::ReadFileOrDie(kExecutable), kCollectorScript);
  const auto records = ReadRecords(record);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["path"], kFolderPath + "/" + kArchiveName);
  EXPECT_EQ(records[1]["path"], kFolderPath + "/" + kChecksumsName);
  EXPECT_TRUE(ReadRecords(kRecord).empty());
}

TEST_F(DownloadTest, TemporaryFolderFollowsTmpdirAndNeverOutlivesTheStep) {
  Publish({{"otelcol-contrib", kCollectorScript}});
  struct Case {
    const char* label;
    const char* tmpdir;  // nullptr: unset
    std::string folder;  // where the download folder is made
  };
  fs::create_directories("/tmp/other");
  // An empty TMPDIR has to act like an unset one; joined as it is, it would put the folder at the
  // root of the file system.
  const Case cases[] = {
      {"unset", nullptr, "/tmp"}, {"empty", "", "/tmp"}, {"set", "/tmp/other", "/tmp/other"}};
  // The archive lies at DIR/otel-download-XXXXXX/otelcol-contrib.tar.gz, so the inner dirname
  // gives the download folder and the outer one the directory it was made in, such as /tmp/other
  // in the last row.
  testing::InstallStandIn("tar",
                          "echo \"$(dirname \"$(dirname \"$2\")\")\" >> /tmp/tar.dirs\n"
                          "exec /usr/bin/tar \"$@\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink("/tmp/tar.dirs");
    fs::remove_all("/opt/otel-collector");  // a first install each time: it unpacks
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.tmpdir, 1);
    }
    std::string out;
    auto result = Download(&out);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(testing::ReadFileOrDie("/tmp/tar.dirs"), c.folder + "\n");
    EXPECT_TRUE(DownloadFolders(c.folder).empty());
  }
}

// Each row has to end before anything is unpacked: a single line is printed, and the earlier
// executable and its link stay as they were.
TEST_F(DownloadTest, FailedDownloadOrVerificationInstallsNothing) {
  Publish({{"otelcol-contrib", "new collector\n"}});
  const std::string archive = folder_ + "/" + kArchiveName;
  // Taken once for all rows. Each row publishes again, but identical members give a byte-identical
  // archive, so this digest stays right for the checksums files and messages below.
  const std::string digest = Sha256Of(archive);
  // 64 lower-case hex digits, so the line is well formed and the row reaches the comparison of
  // digests, not the error for a malformed line.
  const std::string wrong = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"archive missing (404)", [&] { fs::remove(archive); },
       "failed to download: the server answered with HTTP status 404"},
      {"checksums file missing (404)", [&] { fs::remove(folder_ + "/" + kChecksumsName); },
       "failed to verify archive: failed to download checksums: the server answered with HTTP status "
       "404"},
      {"digest differs",
       [&] {
         testing::WriteFileOrDie(folder_ + "/" + kChecksumsName, wrong + "  " + kArchiveName + "\n");
       },
       "failed to verify archive: SHA-256 digest mismatch for " + kArchiveName + ": expected " + wrong +
           ", got " + digest},
      {"no line for the archive",
       [&] {
         // The digest is the right one but stands beside the arm64 name: a line counts by its file
         // name, not by its digest.
         testing::WriteFileOrDie(folder_ + "/" + kChecksumsName,
                                 digest + "  otelcol-contrib_0.113.0_linux_arm64.tar.gz\n");
       },
       "failed to verify archive: checksums file has no line for " + kArchiveName},
      {"digest in upper case",
       [&] {
         std::string upper = digest;
         // The same digest in capitals is refused as malformed, not compared without regard to
         // case. toupper needs a value in the range of unsigned char, hence the inner cast.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         testing::WriteFileOrDie(folder_ + "/" + kChecksumsName, upper + "  " + kArchiveName + "\n");
       },
       "failed to verify archive: checksums file has a malformed line for " + kArchiveName},
  };
  InstallOld();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts back the archive or checksums file that the row before removed or rewrote.
    Publish({{"otelcol-contrib", "new collector\n"}});
    c.arrange();
    std::string out;
    auto result = Download(&out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(out, kStarted);
    ExpectOldUntouched();
    EXPECT_EQ(DirectoryEntries("/opt/otel-collector/bin"), std::vector<std::string>{"otelcol-contrib"});
    EXPECT_TRUE(DownloadFolders("/tmp").empty());
  }
}

TEST_F(DownloadTest, WhateverIsAtTheLinkPathIsReplaced) {
  Publish({{"otelcol-contrib", kCollectorScript}});
  struct Case {
    const char* label;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"earlier installation", [this] { InstallOld(); }},
      {"dangling link", [] { fs::create_symlink("/opt/gone/otelcol-contrib", kLink); }},
      {"link elsewhere",
       [] {
         // Checked again after the loop: an installer that wrote through the link instead of
         // replacing it would change this file.
         testing::WriteFileOrDie("/tmp/elsewhere", "x", 0644);
         fs::create_symlink("/tmp/elsewhere", kLink);
       }},
      {"regular file", [] { testing::WriteFileOrDie(kLink, "stale copy\n", 0755); }},
      {"empty directory", [] { fs::create_directory(kLink); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The digest record goes with the directory, so each row is a full install and prints
    // kCompleted.
    fs::remove_all("/opt/otel-collector");
    // remove acts on the link itself and not on its target, and a path that does not exist is no
    // error.
    fs::remove(kLink);
    c.arrange();
    std::string out;
    auto result = Download(&out);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(out, kCompleted);
    EXPECT_EQ(fs::read_symlink(kLink), kExecutable);
    EXPECT_EQ(testing::ReadFileOrDie(kExecutable), kCollectorScript);
  }
  EXPECT_EQ(testing::ReadFileOrDie("/tmp/elsewhere"), "x");
}

// The three blocks build on each other: the old collector of the first is still installed in the
// second, and the third replaces it before its link fails.
TEST_F(DownloadTest, FailuresAfterVerificationNameTheirStep) {
  {
    SCOPED_TRACE("archive without otelcol-contrib");
    // The checksums file lists this archive, so verification passes; tar then exits with 2 because
    // the member it is asked for is not there.
    Publish({{"otelcol", "wrong name\n"}});
    InstallOld();
    std::string out;
    auto result = Download(&out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to extract: exit status 2");
    EXPECT_EQ(out, "Downloading OpenTelemetry Collector...\nInstalling binary...\n");
    ExpectOldUntouched();
    EXPECT_TRUE(DownloadFolders("/tmp").empty());
  }
  {
    SCOPED_TRACE("executable that is a link out of the install directory");
    // A chmod that followed the link would open up this file, which the check of mode 0600 below
    // would show.
    testing::WriteFileOrDie("/etc/victim", "secret\n", 0600);
    Publish({{"otelcol-contrib", "->/etc/victim"}});
    std::string out;
    auto result = Download(&out);
    ASSERT_FALSE(result);
    // The message is that of ELOOP, which open gives for a link it is told not to follow. A
    // pattern is needed because the staging directory ends in a random suffix.
    EXPECT_TRUE(std::regex_match(
        result.error().message(),
        std::regex("failed to chmod binary: open /opt/otel-collector/bin/\\.otelcol-contrib\\.tvn-new-"
                   "[A-Za-z0-9]{6}/otelcol-contrib: too many levels of symbolic links")))
        << result.error().message();
    EXPECT_EQ(testing::FileMode("/etc/victim"), 0600);
    // The link was never renamed into place: the executable is still a file.
    EXPECT_FALSE(fs::is_symlink(kExecutable));
    // The staging directory is removed after a failure as well.
    EXPECT_EQ(DirectoryEntries("/opt/otel-collector/bin"), std::vector<std::string>{"otelcol-contrib"});
    EXPECT_EQ(fs::read_symlink(kLink), kExecutable);
  }
  {
    SCOPED_TRACE("no /usr/local/bin");
    Publish({{"otelcol-contrib", kCollectorScript}});
    // Linking comes last, so by the time it fails for want of this directory the new executable is
    // already in place.
    fs::remove_all("/usr/local/bin");
    std::string out;
    auto result = Download(&out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to create symlink: symlink " + kExecutable + " " + kLink +
                                            ": no such file or directory");
    EXPECT_EQ(out, "Downloading OpenTelemetry Collector...\nInstalling binary...\n");
    // A failed link does not undo the install: the new executable stays, with its content and
    // mode.
    EXPECT_EQ(testing::ReadFileOrDie(kExecutable), kCollectorScript);
    EXPECT_EQ(testing::FileMode(kExecutable), 0755);
    EXPECT_TRUE(DownloadFolders("/tmp").empty());
  }
}

TEST_F(DownloadTest, LeftoversOfAKilledRunAreRemovedAndTheLinkIsRenamedIntoPlace) {
  Publish({{"otelcol-contrib", kCollectorScript}});
  InstallOld();
  // What a run killed mid-extraction and mid-link leaves behind.
  fs::create_directories("/opt/otel-collector/bin/.otelcol-contrib.tvn-new-Ab12Cd");
  testing::WriteFileOrDie("/opt/otel-collector/bin/.otelcol-contrib.tvn-new-Ab12Cd/otelcol-contrib",
                          "half");
  fs::create_symlink(kExecutable, "/usr/local/bin/.otelcol-contrib.tvn-new-Zz99Yy");
  // It has the .tvn-new- part and a fitting suffix but the name of another program, so the
  // clean-up has to leave it.
  testing::WriteFileOrDie("/usr/local/bin/.other.tvn-new-Ab12Cd", "not ours\n", 0644);
  struct stat old_link{};
  // lstat describes the link itself; stat would give the inode of the executable.
  ASSERT_EQ(::lstat(kLink.c_str(), &old_link), 0);

  std::string out;
  auto result = Download(&out);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out, kCompleted);
  EXPECT_TRUE(StagingLeftovers().empty());
  EXPECT_EQ(testing::ReadFileOrDie("/usr/local/bin/.other.tvn-new-Ab12Cd"), "not ours\n");
  EXPECT_EQ(testing::ReadFileOrDie(kExecutable), kCollectorScript);
  // A link that already names the executable is left as it is.
  struct stat new_link{};
  ASSERT_EQ(::lstat(kLink.c_str(), &new_link), 0);
  // Making the link anew, even with the same target, would normally show as another inode.
  EXPECT_EQ(new_link.st_ino, old_link.st_ino);

  // A link elsewhere is replaced by a rename: the same path, another inode.
  fs::remove(kLink);
  fs::create_symlink("/opt/elsewhere", kLink);
  ASSERT_EQ(::lstat(kLink.c_str(), &old_link), 0);
  // The run above left a digest record that still holds, so the collector is not installed again
  // here, and yet the link has to be put right.
  result = Download(&out);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(fs::read_symlink(kLink), kExecutable);
  EXPECT_TRUE(StagingLeftovers().empty());
}

// The paths the release site was asked for since the record was last
// cleared, "archive" and "checksums" for the two files of the release.
std::vector<std::string> Requests() {
  // Reading also clears the record, so a call whose result is dropped serves to forget the
  // requests made so far.
  std::vector<std::string> paths;
  for (const auto& record : ReadRecords(kRecord)) {
    const std::string path = record["path"];
    // A path that is neither file is returned whole, so an unexpected request can be read in the
    // failed comparison.
    paths.push_back(path == kFolderPath + "/" + kArchiveName     ? "archive"
                    : path == kFolderPath + "/" + kChecksumsName ? "checksums"
                                                                 : path);
  }
  ::unlink(kRecord);
  return paths;
}

// An install records the archive's and the executable's digests, root-only;
// a rerun whose release lists the same archive, on a host whose executable
// is unchanged, fetches the checksums file alone, prints one line instead of
// three, touches neither the executable nor its link, and puts back a
// missing link.
TEST_F(DownloadTest, RerunOfTheListedArchiveFetchesOnlyTheChecksumsFile) {
  Publish({{"otelcol-contrib", kCollectorScript}});
  std::string out;
  auto result = Download(&out);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out, kCompleted);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"archive", "checksums"}));
  EXPECT_EQ(testing::FileMode(kRecordFile), 0600);
  // Both lines have the layout of sha256sum: digest, two spaces, name. The executable is named
  // relative to the install directory.
  EXPECT_EQ(testing::ReadFileOrDie(kRecordFile), Sha256Of(folder_ + "/" + kArchiveName) + "  " +
                                                     kArchiveName + "\n" + Sha256Of(kExecutable) +
                                                     "  bin/otelcol-contrib\n");
  struct stat before{};
  ASSERT_EQ(::stat(kExecutable.c_str(), &before), 0);

  // The second pass starts without the link: the run still prints the one line for a collector in
  // place and has to restore the link.
  for (const bool link_removed : {false, true}) {
    SCOPED_TRACE(link_removed ? "link removed" : "link in place");
    if (link_removed) fs::remove(kLink);
    // What a run killed after renaming the executable into place leaves.
    fs::create_directories("/opt/otel-collector/bin/.otelcol-contrib.tvn-new-Ab12Cd");
    result = Download(&out);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(out, kInPlace);
    EXPECT_EQ(Requests(), std::vector<std::string>{"checksums"});
    struct stat after{};
    ASSERT_EQ(::stat(kExecutable.c_str(), &after), 0);
    // The inode shows a replacement by rename, the modification time below a write into the same
    // file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(fs::read_symlink(kLink), kExecutable);
    EXPECT_TRUE(DownloadFolders("/tmp").empty());
    EXPECT_TRUE(StagingLeftovers().empty());
  }
}

// Anything but the listed archive's unchanged executable downloads and
// installs as a first install does; with a record, the checksums file read
// first is not fetched again.
TEST_F(DownloadTest, RerunDownloadsAgainWhenTheReleaseOrTheExecutableChanged) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    // The order counts: with a record the checksums file is read first, to decide whether the
    // archive is needed, and without one the archive comes first.
    std::vector<std::string> requests;
    std::string executable;  // what is installed afterwards
  };
  // The version is the same 0.113.0, so the digest is what tells this build from the installed
  // one.
  const std::string other = "#!/bin/sh\necho otelcol-contrib version 0.113.0, rebuilt\n";
  // In the row that drops the execute bits the content is unchanged, so a matching digest is not
  // enough: the mode has to hold as well.
  const Case cases[] = {
      {"the release lists another archive",
       [&] { Publish({{"otelcol-contrib", other}}); },
       {"checksums", "archive"},
       other},
      {"executable altered on the host",
       [] { testing::WriteFileOrDie(kExecutable, "#!/bin/sh\necho patched\n", 0755); },
       {"checksums", "archive"},
       kCollectorScript},
      {"executable no longer executable",
       [] { fs::permissions(kExecutable, fs::perms(0644)); },
       {"checksums", "archive"},
       kCollectorScript},
      {"executable removed", [] { fs::remove(kExecutable); }, {"checksums", "archive"}, kCollectorScript},
      {"no record (an install before records)",
       [] { fs::remove(kRecordFile); },
       {"archive", "checksums"},
       kCollectorScript},
      {"record of another architecture",
       [] {
         // The line for the executable is correct here, so the line for the archive, which names
         // arm64, is what has to force the download.
         testing::WriteFileOrDie(kRecordFile, std::string(64, 'a') +
                                                  "  otelcol-contrib_0.113.0_linux_arm64.tar.gz\n" +
                                                  Sha256Of(kExecutable) + "  bin/otelcol-contrib\n");
       },
       {"checksums", "archive"},
       kCollectorScript},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Takes the row back to a first install. Publishing again matters too, because the first row
    // leaves another archive on the mirror.
    fs::remove_all("/opt/otel-collector");
    Publish({{"otelcol-contrib", kCollectorScript}});
    std::string out;
    ASSERT_TRUE(Download(&out));
    ASSERT_EQ(out, kCompleted);
    // Drops the requests of the install just made, so the comparison below sees those of the rerun
    // alone.
    Requests();

    c.arrange();
    auto result = Download(&out);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(out, kCompleted);
    EXPECT_EQ(Requests(), c.requests);
    EXPECT_EQ(testing::ReadFileOrDie(kExecutable), c.executable);
    EXPECT_EQ(testing::FileMode(kExecutable), 0755);
    // The new record holds: the next run downloads nothing.
    result = Download(&out);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(out, kInPlace);
    EXPECT_EQ(Requests(), std::vector<std::string>{"checksums"});
  }
}

// A rerun whose checksums file cannot be had fails as a first install does,
// with the same lines and error, and leaves the installed collector alone.
TEST_F(DownloadTest, RerunWithoutAChecksumsFileFailsAsAFirstInstallDoes) {
  // A full install first, so that the reruns below start with a valid record and an unchanged
  // executable. Even then a run must not settle for the record when the checksums file does not
  // confirm it.
  Publish({{"otelcol-contrib", kCollectorScript}});
  std::string out;
  ASSERT_TRUE(Download(&out));
  const std::string digest = Sha256Of(kExecutable);
  struct Case {
    const char* label;
    std::string checksums;  // empty: none published
    std::string error;
  };
  const Case cases[] = {
      {"none published", "",
       "failed to verify archive: failed to download checksums: the server answered with HTTP status "
       "404"},
      {"no line for the archive", std::string(64, 'a') + "  otelcol-contrib_0.113.0_linux_arm64.tar.gz\n",
       "failed to verify archive: checksums file has no line for " + kArchiveName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Nothing is published between the rows: the file the first row removes is written anew by the
    // second.
    if (c.checksums.empty()) {
      fs::remove(folder_ + "/" + kChecksumsName);
    } else {
      testing::WriteFileOrDie(folder_ + "/" + kChecksumsName, c.checksums);
    }
    auto result = Download(&out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(out, kStarted);
    EXPECT_EQ(Sha256Of(kExecutable), digest);
    EXPECT_EQ(fs::read_symlink(kLink), kExecutable);
    EXPECT_TRUE(DownloadFolders("/tmp").empty());
  }
}

// A run killed mid-download leaves its folder; the next run removes it, but
// nothing of that name that another user made, nor what a link points to.
TEST_F(DownloadTest, DownloadFoldersOfAKilledRunAreRemoved) {
  Publish({{"otelcol-contrib", kCollectorScript}});
  // Makes a folder as an interrupted download would leave it, with one trait varied per call.
  // mkdir's mode is cut by the umask, so chmod sets it exactly. The two folders that go have a
  // suffix of six characters, mode 0700 and root as owner.
  auto folder = [](const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = "/tmp/" + name;
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    testing::WriteFileOrDie(path + "/otelcol-contrib.tar.gz", "half an archive");
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  };
  folder("otel-download-Ab12Cd", 0700, 0);      // a killed run's
  folder("otel-download-Zz99Yy", 0700, 0);      // another killed run's
  folder("otel-download-Us3r01", 0700, 65534);  // a user's, same pattern
  folder("otel-download-Open01", 0755, 0);      // not made by mkdtemp
  // "longer" itself has six letters and would fit the pattern; the rename below makes it longer1,
  // with seven.
  folder("otel-download-longer", 0700, 0);      // a longer name
  ::rename("/tmp/otel-download-longer", "/tmp/otel-download-longer1");
  fs::create_directories("/tmp/pointed-at");
  testing::WriteFileOrDie("/tmp/pointed-at/keep", "kept");
  // The suffix fits the pattern, so this entry tests the link: removal that followed it would take
  // the file in /tmp/pointed-at.
  fs::create_directory_symlink("/tmp/pointed-at", "/tmp/otel-download-Link01");

  std::string out;
  auto result = Download(&out);
  ASSERT_TRUE(result) << result.error().message();
  auto remaining = DownloadFolders("/tmp");
  // The directory is read in no fixed order. Sorting goes by byte value, which puts the capitals
  // before "longer1".
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(remaining, (std::vector<std::string>{"otel-download-Link01", "otel-download-Open01",
                                                 "otel-download-Us3r01", "otel-download-longer1"}));
  EXPECT_EQ(testing::ReadFileOrDie("/tmp/pointed-at/keep"), "kept");
}

TEST_F(DownloadTest, MissingTmpdirFailsBeforeAnyDownload) {
  // The release is there to be had, so the empty request record below shows that the run stopped
  // before asking for it.
  Publish({{"otelcol-contrib", kCollectorScript}});
  ::setenv("TMPDIR", "/nonexistent", 1);
  std::string out;
  auto result = Download(&out);
  ASSERT_FALSE(result);
  // The missing directory is neither created nor replaced by /tmp, and the message shows the
  // template with its XXXXXX unfilled.
  EXPECT_EQ(
      result.error().message(),
      "failed to create temp dir: mkdtemp /nonexistent/otel-download-XXXXXX: no such file or directory");
  EXPECT_EQ(out, kStarted);
  EXPECT_TRUE(ReadRecords(kRecord).empty());
  // The temporary folder comes before the install directory, so this failure leaves nothing of an
  // installation behind.
  EXPECT_FALSE(fs::exists("/opt/otel-collector"));
}

}  // namespace
}  // namespace talvorn::installer
