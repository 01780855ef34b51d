// The downloadBinary step: the collector executable, fetched, checked
// against the release's published SHA-256 digest, unpacked under the install
// directory and linked from /usr/local/bin.
#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/installer/checksum.h"
#include "internal/installer/config.h"
#include "internal/installer/files.h"
#include "internal/installer/https_client.h"
#include "internal/installer/interrupt.h"
#include "internal/installer/progress.h"
#include "internal/installer/release_site.h"
#include "internal/installer/runner.h"
#include "internal/installer/systemd_installer.h"
#include "internal/installer/temporary_directory.h"

namespace talvorn::installer {
namespace {

constexpr const char* kReleasePath = "/open-telemetry/opentelemetry-collector-releases/releases/download";
constexpr const char* kChecksumsFile = "opentelemetry-collector-releases_otelcol-contrib_checksums.txt";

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

}  // namespace

Result<> SystemdInstaller::downloadBinary(const std::string& arch) {
  std::printf("Downloading OpenTelemetry Collector...\n");

  const std::string& version = config.CollectorVersion;
  const std::string archive_name = "otelcol-contrib_" + version + "_linux_" + arch + ".tar.gz";
  const std::string site = config.ReleaseSite.empty() ? DefaultReleaseSite() : config.ReleaseSite;
  const std::string folder_url = site + kReleasePath + "/v" + version;
  const std::string url = folder_url + "/" + archive_name;

  auto temp = TemporaryDirectory::Create(JoinPath(SystemTemporaryDirectory(), "otel-download-XXXXXX"));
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
  auto staging = TemporaryDirectory::Create(StagingPattern(bin_dir, "otelcol-contrib"));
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
