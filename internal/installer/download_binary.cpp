// The downloadBinary step: the collector executable, fetched, checked
// against the release's published SHA-256 digest, unpacked under the install
// directory and linked from /usr/local/bin.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/installer/checksum.h"
#include "internal/installer/config.h"
#include "internal/installer/files.h"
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

// Fetches the release's checksums file into `dir` and compares the digest
// it gives for `archive_name` with the digest of the file at `archive`.
Result<> VerifyArchive(const std::string& dir, const std::string& folder_url,
                       const std::string& archive, const std::string& archive_name) {
  const std::string checksums_path = JoinPath(dir, kChecksumsFile);
  const std::string checksums_url = folder_url + "/" + kChecksumsFile;
  if (auto r = RunCommandWithOutput("curl", {"-fsSL", "-o", checksums_path, checksums_url}); !r) {
    return Wrap("failed to download checksums", r.error());
  }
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

  if (auto r = RunCommandWithOutput("curl", {"-fsSL", "-o", archive, url}); !r) {
    return Wrap("failed to download", r.error());
  }
  if (auto r = VerifyArchive(temp->path(), folder_url, archive, archive_name); !r) {
    return Wrap("failed to verify archive", r.error());
  }

  std::printf("Installing binary...\n");
  const std::string bin_dir = JoinPath(config.InstallDir, "bin");
  const std::string executable = JoinPath(bin_dir, "otelcol-contrib");
  if (auto r = MakeDirectories(bin_dir, 0755); !r) return Wrap("failed to create bin dir", r.error());
  // The digest of what an earlier install left tells whether this one
  // changes the executable; none there (or unreadable) counts as a change.
  const auto previous_digest = FileSHA256(executable);
  if (auto r = RunCommandWithOutput("tar", {"-xzf", archive, "-C", bin_dir, "otelcol-contrib"}); !r) {
    return Wrap("failed to extract", r.error());
  }
  if (auto r = ChmodNoFollow(executable, 0755); !r) return Wrap("failed to chmod binary", r.error());
  if (previous_digest) {
    const auto digest = FileSHA256(executable);
    changed.executable = !digest || *digest != *previous_digest;
  } else {
    changed.executable = true;
  }

  const std::string link(kSystemLink);
  // A file, a link or an empty directory; nothing there, or not removable:
  // symlink says which.
  std::remove(link.c_str());
  if (::symlink(executable.c_str(), link.c_str()) != 0) {
    return Wrap("failed to create symlink", SystemError("symlink", executable + " " + link, errno));
  }
  std::printf("Binary installed successfully\n");
  return {};
}

}  // namespace talvorn::installer
