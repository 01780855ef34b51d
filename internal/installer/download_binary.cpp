// The downloadBinary step: the collector executable, fetched, checked
// against the release's published SHA-256 digest, unpacked under the install
// directory and linked from /usr/local/bin.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>

#include "internal/installer/checksum.h"
#include "internal/installer/collector_record.h"
#include "internal/installer/collector_version.h"
#include "internal/installer/config.h"
#include "internal/installer/release_site.h"
#include "internal/installer/systemd_installer.h"
#include "internal/net/https_client.h"
#include "internal/net/proxy.h"
#include "internal/system/files.h"
#include "internal/system/interrupt.h"
#include "internal/system/progress.h"
#include "internal/system/runner.h"
#include "internal/system/temporary_directory.h"

namespace talvorn::installer {

using net::DownloadOverHttps;
using net::HttpsDownload;
using net::LibcurlProxy;
using net::ProxySettings;
using net::ReleaseStallBounds;
using system::ChmodNoFollow;
using system::InterruptError;
using system::InterruptSignal;
using system::JoinPath;
using system::MakeDirectories;
using system::ProgressDisplay;
using system::ReadFile;
using system::RemoveStaleStagingFiles;
using system::RemoveStaleTemporaryDirectories;
using system::ReplaceLink;
using system::RunCommandWithOutput;
using system::StagingPattern;
using system::SyncDirectory;
using system::SyncFile;
using system::SystemTemporaryDirectory;
using system::TemporaryDirectory;

namespace {

constexpr const char* kReleasePath = "/open-telemetry/opentelemetry-collector-releases/releases/download";
constexpr const char* kChecksumsFile = "opentelemetry-collector-releases_otelcol-contrib_checksums.txt";

// Fetches the release's checksums file into `dir` and returns the digest it
// gives for `archive_name`.
Result<std::string> FetchListedDigest(const std::string& dir, const std::string& folder_url,
                                      const std::string& archive_name, const ProxySettings& proxy) {
  const std::string checksums_path = JoinPath(dir, kChecksumsFile);
  const std::string checksums_url = folder_url + "/" + kChecksumsFile;
  const HttpsDownload download{.url = checksums_url,
                               .path = checksums_path,
                               .bounds = ReleaseStallBounds(),
                               .progress = nullptr,
                               .proxy = LibcurlProxy(proxy, checksums_url)};
  if (auto r = DownloadOverHttps(download); !r) return Wrap("failed to download checksums", r.error());
  auto checksums = ReadFile(checksums_path);
  if (!checksums) return Fail(checksums.error());
  return FindChecksum(*checksums, archive_name);
}

// Compares the digest of the file at `archive` with `expected` (the listed
// one, or fetched now when not given); returns the verified digest.
Result<std::string> VerifyArchive(const std::string& dir, const std::string& folder_url,
                                  const std::string& archive, const std::string& archive_name,
                                  std::optional<std::string> expected, const ProxySettings& proxy) {
  if (!expected) {
    auto listed = FetchListedDigest(dir, folder_url, archive_name, proxy);
    if (!listed) return Fail(listed.error());
    expected = std::move(*listed);
  }
  auto actual = FileSHA256(archive);
  if (!actual) return Fail(actual.error());
  if (*actual != *expected) {
    return Fail("SHA-256 digest mismatch for " + archive_name + ": expected " + *expected + ", got " +
                *actual);
  }
  return actual;
}

// Where one release of the collector comes from and goes to.
struct CollectorFiles {
  std::string version;
  std::string archive_name;  // the release's archive for the architecture
  std::string folder_url;    // the release's folder, holding the checksums file too
  std::string url;           // the archive's
  std::string bin_dir;       // InstallDir/bin
  std::string executable;    // the collector under bin_dir
};

CollectorFiles CollectorFilesFor(const Config& config, const std::string& arch) {
  CollectorFiles files;
  files.version = config.CollectorVersion;
  files.archive_name = "otelcol-contrib_" + files.version + "_linux_" + arch + ".tar.gz";
  const std::string site = config.ReleaseSite.empty() ? DefaultReleaseSite() : config.ReleaseSite;
  files.folder_url = site + kReleasePath + "/v" + files.version;
  files.url = files.folder_url + "/" + files.archive_name;
  files.bin_dir = JoinPath(config.InstallDir, "bin");
  files.executable = JoinPath(files.bin_dir, "otelcol-contrib");
  return files;
}

// On a host that an earlier run recorded: fetches the checksums file into
// `dir` first, and when the release still lists the archive that the
// installed executable came from, and the executable is unchanged, makes
// sure of the link, prints the one line that says so and returns true. Any
// other failure returns false, leaving the run to the full download, which
// reports it; `listed` then holds the digest the release lists, when it was
// read. Fails only when interrupted or when the link cannot be made.
Result<bool> KeepInstalledCollector(const Config& config, const CollectorFiles& files,
                                    const std::string& dir, std::optional<std::string>& listed) {
  if (!HasCollectorRecord(config.InstallDir)) return false;
  auto digest = FetchListedDigest(dir, files.folder_url, files.archive_name, config.Proxy);
  if (InterruptSignal() != 0) return Fail(InterruptError());
  if (!digest || !CollectorUnchanged(config.InstallDir, files.archive_name, *digest)) {
    if (digest) listed = std::move(*digest);
    return false;
  }
  if (InterruptSignal() != 0) return Fail(InterruptError());
  // A run killed after renaming the executable out of its staging
  // directory, and before removing that, left it behind.
  RemoveStaleStagingFiles(files.bin_dir, "otelcol-contrib");
  if (auto r = ReplaceLink(files.executable, std::string(kSystemLink)); !r) {
    return Wrap("failed to create symlink", r.error());
  }
  std::printf(
      "Collector %s already installed from the archive the checksums file lists "
      "(SHA-256 unchanged)\n",
      files.version.c_str());
  return true;
}

// Downloads the archive from `url` to `archive`. The archive is about a
// hundred megabytes: a terminal shows how it comes along, on a line that is
// erased once it is complete.
Result<> FetchArchive(const std::string& url, const std::string& archive, const ProxySettings& proxy) {
  ProgressDisplay display;
  const HttpsDownload download{
      .url = url,
      .path = archive,
      .bounds = ReleaseStallBounds(),
      .progress = [&display](std::uint64_t received,
                             std::uint64_t total) { display.Update(received, total); },
      .proxy = LibcurlProxy(proxy, url)};
  auto r = DownloadOverHttps(download);
  display.Finish();
  if (!r) return Wrap("failed to download", r.error());
  return {};
}

// An executable unpacked beside the installed one, in a staging directory
// removed with this object.
struct StagedExecutable {
  TemporaryDirectory staging;
  std::string path;
};

// Unpacks the collector from `archive` into a new staging directory in
// `bin_dir` (which it makes) and makes it executable. Errors read "failed
// to create bin dir", "failed to extract" or "failed to chmod binary".
Result<StagedExecutable> StageExecutable(const std::string& archive, const std::string& bin_dir) {
  if (auto r = MakeDirectories(bin_dir, 0755); !r) return Wrap("failed to create bin dir", r.error());
  RemoveStaleStagingFiles(bin_dir, "otelcol-contrib");

  // The new executable is unpacked into a staging directory beside the old
  // one and renamed over it: the collector's path always names a whole
  // executable, the old or the new.
  auto staging = TemporaryDirectory::Create(StagingPattern(bin_dir, "otelcol-contrib"));
  if (!staging) return Wrap("failed to extract", staging.error());
  if (auto r = RunCommandWithOutput("tar", {"-xzf", archive, "-C", staging->path(), "otelcol-contrib"});
      !r.status) {
    return Wrap("failed to extract", r.status.error());
  }
  std::string staged = JoinPath(staging->path(), "otelcol-contrib");
  if (auto r = ChmodNoFollow(staged, 0755); !r) return Wrap("failed to chmod binary", r.error());
  return StagedExecutable{.staging = std::move(*staging), .path = std::move(staged)};
}

// Renames the staged executable over the installed one and records both
// digests (`archive_digest`, the verified archive's); a record that cannot
// be written is a warning. Returns whether the executable changed (none
// there, or unreadable, counts as a change). Errors read "failed to install
// binary"; an interrupt before the rename leaves the old executable.
Result<bool> ReplaceExecutable(const Config& config, const CollectorFiles& files,
                               const std::string& staged, const std::string& archive_digest) {
  // The digest of what an earlier install left tells whether this one
  // changes the executable; none there (or unreadable) counts as a change.
  const auto previous_digest = FileSHA256(files.executable);
  const auto digest = FileSHA256(staged);
  const bool replaces = !previous_digest || !digest || *digest != *previous_digest;

  // Stopped between unpacking and renaming: the old executable stays.
  if (InterruptSignal() != 0) return Fail(InterruptError());
  if (auto r = SyncFile(staged); !r) return Wrap("failed to install binary", r.error());
  // The record goes before another executable comes: a run stopped between
  // the two leaves no record rather than one that names the old executable,
  // which would pass for what the collector runs.
  if (replaces) {
    const std::string record = CollectorRecordPath(config.InstallDir);
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
      return Wrap("failed to install binary", SystemError("unlink", record, errno));
    }
  }
  if (::rename(staged.c_str(), files.executable.c_str()) != 0) {
    return Wrap("failed to install binary",
                SystemError("rename", staged + " " + files.executable, errno));
  }
  if (auto r = SyncDirectory(files.bin_dir); !r) return Wrap("failed to install binary", r.error());
  // Without a record the next run downloads again; nothing else depends on it.
  if (digest) {
    const CollectorRecord record{.archive_sha256 = archive_digest, .executable_sha256 = *digest};
    if (auto r = WriteCollectorRecord(config.InstallDir, files.archive_name, record); !r) {
      std::printf("Warning: Failed to record the collector's SHA-256 digests: %s\n",
                  r.error().message().c_str());
    }
  }
  return replaces;
}

// The name a replaced executable is kept under, beside the new one, until
// the new release is known to run.
std::string KeptExecutablePath(const CollectorFiles& files) { return files.executable + ".previous"; }

// Before another release's executable goes in: the installed one kept under
// KeptExecutablePath (a hard link: the same file, no copy), with the record
// and the configuration's text. Nothing when there is no executable with a
// record naming a release, or when that release is the one going in (a
// rerun of the same release is never put back). A kept executable that an
// earlier run left is removed.
Result<std::optional<PreviousCollector>> KeepPreviousCollector(const Config& config,
                                                               const CollectorFiles& files) {
  using Previous = PreviousCollector;
  const std::string kept = KeptExecutablePath(files);
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("unlink", kept, errno));
  auto record = ReadFile(CollectorRecordPath(config.InstallDir));
  if (!record) return std::optional<Previous>();
  const std::string version = RecordedCollectorVersion(*record);
  if (version.empty() || version == files.version) return std::optional<Previous>();
  if (::link(files.executable.c_str(), kept.c_str()) != 0) {
    if (errno == ENOENT) return std::optional<Previous>();
    return Fail(SystemError("link", files.executable + " " + kept, errno));
  }
  auto config_text = ReadFile(JoinPath(config.ConfigDir, "config.yaml"));
  return std::optional<Previous>(Previous{
      .version = version,
      .kept_executable = kept,
      .record_text = std::move(*record),
      .config_text = config_text ? std::optional<std::string>(std::move(*config_text)) : std::nullopt});
}

}  // namespace

Result<> SystemdInstaller::downloadBinary(const std::string& arch) {
  if (auto r = stageCollector(arch); !r) return r;
  if (!staged_) return {};
  if (auto r = installStagedCollector(); !r) return r;
  std::printf("Binary installed successfully\n");
  return {};
}

Result<> SystemdInstaller::stageCollector(const std::string& arch) {
  staged_.reset();
  const CollectorFiles files = CollectorFilesFor(config, arch);
  // What a run that stopped after a change of release kept: only that run
  // could put it back.
  (void)::unlink(KeptExecutablePath(files).c_str());

  // What a killed run left: the run lock keeps any other run out.
  RemoveStaleTemporaryDirectories(SystemTemporaryDirectory(), "otel-download-");
  auto temp = TemporaryDirectory::Create(JoinPath(SystemTemporaryDirectory(), "otel-download-XXXXXX"));
  std::optional<std::string> listed;
  if (temp) {
    auto kept = KeepInstalledCollector(config, files, temp->path(), listed);
    if (!kept) return Fail(kept.error());
    if (*kept) return {};
  }

  std::printf("Downloading OpenTelemetry Collector...\n");
  if (!temp) return Wrap("failed to create temp dir", temp.error());
  const std::string archive = JoinPath(temp->path(), "otelcol-contrib.tar.gz");
  if (auto r = FetchArchive(files.url, archive, config.Proxy); !r) return r;
  auto archive_digest =
      VerifyArchive(temp->path(), files.folder_url, archive, files.archive_name, listed, config.Proxy);
  if (!archive_digest) return Wrap("failed to verify archive", archive_digest.error());

  std::printf("Installing binary...\n");
  auto staged = StageExecutable(archive, files.bin_dir);
  if (!staged) return Fail(staged.error());
  staged_.emplace(StagedCollector{.staging = std::move(staged->staging),
                                  .path = std::move(staged->path),
                                  .archive_digest = std::move(*archive_digest),
                                  .arch = arch});
  return {};
}

Result<> SystemdInstaller::dropOffsetsForOlderRelease(const std::string& to, const std::string& from) {
  const auto older = ParseCollectorRelease(to);
  const auto newer = ParseCollectorRelease(from);
  if (!older || !newer || !(*older < *newer)) return {};
  // The running collector keeps writing to the file it has open; the one
  // that starts next makes a new one.
  const std::string offsets = JoinPath(std::string(kStorageDir), "receiver_filelog_process");
  if (::unlink(offsets.c_str()) != 0 && errno != ENOENT)
    return Fail(SystemError("unlink", offsets, errno));
  return {};
}

Result<> SystemdInstaller::installStagedCollector() {
  if (!staged_) return {};
  const CollectorFiles files = CollectorFilesFor(config, staged_->arch);
  previous_.reset();
  if (auto kept = KeepPreviousCollector(config, files); !kept) {
    return Wrap("failed to install binary", kept.error());
  } else {
    previous_ = std::move(*kept);
  }
  if (previous_) {
    if (auto r = dropOffsetsForOlderRelease(files.version, previous_->version); !r) {
      return Wrap("failed to install binary", r.error());
    }
  }
  auto replaced = ReplaceExecutable(config, files, staged_->path, staged_->archive_digest);
  staged_.reset();
  if (!replaced) return Fail(replaced.error());
  if (*replaced) replaced_.insert(files.executable);

  if (InterruptSignal() != 0) return Fail(InterruptError());
  if (auto r = ReplaceLink(files.executable, std::string(kSystemLink)); !r) {
    return Wrap("failed to create symlink", r.error());
  }
  return {};
}

}  // namespace talvorn::installer
