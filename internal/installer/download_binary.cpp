// The downloadBinary step: the collector executable, fetched, checked
// against the release's published SHA-256 digest, unpacked under the install
// directory and linked from /usr/local/bin.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/installer/checksum.h"
#include "internal/installer/config.h"
#include "internal/installer/files.h"
#include "internal/installer/https_client.h"
#include "internal/installer/interrupt.h"
#include "internal/installer/progress.h"
#include "internal/installer/release_site.h"
#include "internal/installer/runner.h"
#include "internal/installer/systemd_installer.h"

namespace talvorn::installer {
namespace {

constexpr const char* kReleasePath = "/open-telemetry/opentelemetry-collector-releases/releases/download";
constexpr const char* kChecksumsFile = "opentelemetry-collector-releases_otelcol-contrib_checksums.txt";

// A private directory under the system's temporary directory, removed with
// everything in it when this object goes away.
class TemporaryDirectory {
 public:
  static Result<TemporaryDirectory> Create(std::string_view prefix) {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
    const std::string pattern = JoinPath(base, std::string(prefix) + "XXXXXX");
    std::string path = pattern;
    // mkdtemp makes the directory with mode 0700.
    if (::mkdtemp(path.data()) == nullptr) return Fail(SystemError("mkdtemp", pattern, errno));
    return TemporaryDirectory(std::move(path));
  }

  TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;

  ~TemporaryDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }

 private:
  explicit TemporaryDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A staging directory made from a mkdtemp(3) pattern, removed with what is
// left in it when this object goes away.
class StagingDirectory {
 public:
  static Result<StagingDirectory> Create(std::string pattern) {
    if (::mkdtemp(pattern.data()) == nullptr) return Fail(SystemError("mkdtemp", pattern, errno));
    return StagingDirectory(std::move(pattern));
  }
  StagingDirectory(StagingDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  StagingDirectory& operator=(StagingDirectory&&) = delete;
  ~StagingDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  explicit StagingDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Flushes a file's content to disk before it is renamed into place.
Result<> SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Fail(SystemError("sync", path, saved));
  return {};
}

// Six characters for a staging name, from the kernel's random source.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  std::string suffix;
  for (const unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
  return suffix;
}

// Points `link` at `target` so that the path always resolves: a new link is
// made under a staging name in the same directory and renamed over whatever
// is at `link` (a file, a link, or an empty directory, which is removed
// first since a rename cannot replace it). A link that already names
// `target` is left alone. Errors name the link: "symlink TARGET LINK: ...".
Result<> ReplaceLink(const std::string& target, const std::string& link) {
  const auto slash = link.rfind('/');
  const std::string dir = slash == 0 ? "/" : link.substr(0, slash);
  const std::string name = link.substr(slash + 1);
  RemoveStaleStagingFiles(dir, name);

  std::string current(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), current.data(), current.size());
  if (n >= 0 && current.substr(0, static_cast<std::size_t>(n)) == target) return {};
  const std::string pattern = StagingPattern(dir, name);
  std::string staged;
  while (true) {
    staged = pattern.substr(0, pattern.size() - 6) + RandomSuffix();
    if (::symlink(target.c_str(), staged.c_str()) == 0) break;
    if (errno != EEXIST) return Fail(SystemError("symlink", target + " " + link, errno));
  }
  int rc = ::rename(staged.c_str(), link.c_str());
  if (rc != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
      ::rmdir(link.c_str()) == 0) {
    rc = ::rename(staged.c_str(), link.c_str());
  }
  if (rc != 0) {
    const int saved = errno;
    ::unlink(staged.c_str());
    return Fail(SystemError("symlink", target + " " + link, saved));
  }
  return SyncDirectory(dir);
}

// Fetches the release's checksums file into `dir` and compares the digest
// it gives for `archive_name` with the digest of the file at `archive`.
Result<> VerifyArchive(const std::string& dir, const std::string& folder_url,
                       const std::string& archive, const std::string& archive_name) {
  const std::string checksums_path = JoinPath(dir, kChecksumsFile);
  const std::string checksums_url = folder_url + "/" + kChecksumsFile;
  const HttpsDownload download{.url = checksums_url,
                               .path = checksums_path,
                               .bounds = ReleaseStallBounds(),
                               .progress = nullptr};
  if (auto r = DownloadOverHttps(download); !r) return Wrap("failed to download checksums", r.error());
  auto checksums = ReadFile(checksums_path);
  if (!checksums) return Fail(checksums.error());
  auto expected = FindChecksum(*checksums, archive_name);
  if (!expected) return Fail(expected.error());
  auto actual = FileSHA256(archive);
  if (!actual) return Fail(actual.error());
  if (*actual != *expected) {
    return Fail("SHA-256 digest mismatch for " + archive_name + ": expected " + *expected +
                ", got " + *actual);
  }
  return {};
}

// chmod that refuses to follow a symbolic link, so that an archive whose
// member is a link cannot make its target world-readable and executable.
Result<> ChmodNoFollow(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  const int rc = ::fchmod(fd, mode);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Fail(SystemError("chmod", path, saved));
  return {};
}

}  // namespace

Result<> SystemdInstaller::downloadBinary(const std::string& arch) {
  std::printf("Downloading OpenTelemetry Collector...\n");

  const std::string& version = config.CollectorVersion;
  const std::string archive_name = "otelcol-contrib_" + version + "_linux_" + arch + ".tar.gz";
  const std::string site = config.ReleaseSite.empty() ? DefaultReleaseSite() : config.ReleaseSite;
  const std::string folder_url = site + kReleasePath + "/v" + version;
  const std::string url = folder_url + "/" + archive_name;

  auto temp = TemporaryDirectory::Create("otel-download-");
  if (!temp) return Wrap("failed to create temp dir", temp.error());
  const std::string archive = JoinPath(temp->path(), "otelcol-contrib.tar.gz");

  {
    // The archive is about a hundred megabytes: a terminal shows how it
    // comes along, on a line that is erased once it is complete.
    ProgressDisplay display;
    const HttpsDownload download{
        .url = url,
        .path = archive,
        .bounds = ReleaseStallBounds(),
        .progress = [&display](std::uint64_t received, std::uint64_t total) {
          display.Update(received, total);
        }};
    auto r = DownloadOverHttps(download);
    display.Finish();
    if (!r) return Wrap("failed to download", r.error());
  }
  if (auto r = VerifyArchive(temp->path(), folder_url, archive, archive_name); !r) {
    return Wrap("failed to verify archive", r.error());
  }

  std::printf("Installing binary...\n");
  const std::string bin_dir = JoinPath(config.InstallDir, "bin");
  const std::string executable = JoinPath(bin_dir, "otelcol-contrib");
  if (auto r = MakeDirectories(bin_dir, 0755); !r) return Wrap("failed to create bin dir", r.error());
  RemoveStaleStagingFiles(bin_dir, "otelcol-contrib");

  // The new executable is unpacked into a staging directory beside the old
  // one and renamed over it: the collector's path always names a whole
  // executable, the old or the new.
  auto staging = StagingDirectory::Create(StagingPattern(bin_dir, "otelcol-contrib"));
  if (!staging) return Wrap("failed to extract", staging.error());
  if (auto r = RunCommandWithOutput("tar", {"-xzf", archive, "-C", staging->path(), "otelcol-contrib"}); !r.status) {
    return Wrap("failed to extract", r.status.error());
  }
  const std::string staged = JoinPath(staging->path(), "otelcol-contrib");
  if (auto r = ChmodNoFollow(staged, 0755); !r) return Wrap("failed to chmod binary", r.error());

  // The digest of what an earlier install left tells whether this one
  // changes the executable; none there (or unreadable) counts as a change.
  const auto previous_digest = FileSHA256(executable);
  const auto digest = FileSHA256(staged);
  changed.executable = !previous_digest || !digest || *digest != *previous_digest;

  // Stopped between unpacking and renaming: the old executable stays.
  if (InterruptSignal() != 0) return Fail(InterruptError());
  if (auto r = SyncFile(staged); !r) return Wrap("failed to install binary", r.error());
  if (::rename(staged.c_str(), executable.c_str()) != 0) {
    return Wrap("failed to install binary", SystemError("rename", staged + " " + executable, errno));
  }
  if (auto r = SyncDirectory(bin_dir); !r) return Wrap("failed to install binary", r.error());

  if (InterruptSignal() != 0) return Fail(InterruptError());
  if (auto r = ReplaceLink(executable, std::string(kSystemLink)); !r) {
    return Wrap("failed to create symlink", r.error());
  }
  std::printf("Binary installed successfully\n");
  return {};
}

}  // namespace talvorn::installer
