// File operations the steps share.
#include "internal/system/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/base/unique_fd.h"

namespace talvorn::system {

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The file a write to `path` lands in: `path` itself, or, through any chain
// of symbolic links, the file the last link names (which may not exist yet).
std::string FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return current;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') {
      const auto slash = current.rfind('/');
      target = JoinPath(slash == std::string::npos ? "." : current.substr(0, slash), target);
    }
    current = target;
  }
  return current;
}

std::pair<std::string, std::string> SplitDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

Result<> WriteAll(int fd, std::string_view text, const std::string& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress would loop forever: count it as EIO.
    if (n <= 0) return Fail(SystemError("write", path, n < 0 ? errno : EIO));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes into an existing file that is not a regular file (a device or a
// pipe), which cannot be replaced by a rename.
Result<> WriteInPlace(const std::string& path, std::string_view text) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!file.valid()) return Fail(SystemError("open", path, errno));
  if (auto r = WriteAll(file.get(), text, path); !r) return r;
  if (const int e = file.Close(); e != 0) return Fail(SystemError("close", path, e));
  return {};
}

// Six characters for a staging name, from the kernel's random source.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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

}  // namespace

// Where a new content is staged: a hidden sibling of the target.
constexpr std::string_view kStagingMark = ".tvn-new-";

std::string StagingPattern(const std::string& dir, const std::string& name) {
  return JoinPath(dir, "." + name + std::string(kStagingMark) + "XXXXXX");
}

void RemoveStaleStagingFiles(const std::string& dir, const std::string& name) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const std::string prefix = "." + name + std::string(kStagingMark);
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name.size() == prefix.size() + 6 && entry_name.starts_with(prefix)) {
      stale.emplace_back(entry_name);
    }
  }
  ::closedir(listing);
  for (const auto& entry : stale) {
    std::error_code ignored;
    std::filesystem::remove_all(JoinPath(dir, entry), ignored);
  }
}

Result<> SyncDirectory(const std::string& dir) {
  const UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return Fail(SystemError("open", dir, errno));
  if (::fsync(directory.get()) != 0 && errno != EINVAL) return Fail(SystemError("sync", dir, errno));
  return {};
}

Result<> SyncFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return Fail(SystemError("open", path, errno));
  if (::fsync(file.get()) != 0) return Fail(SystemError("sync", path, errno));
  return {};
}

Result<bool> WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  const std::string target = FollowLinks(path);
  const auto [dir, name] = SplitDirectory(target);

  struct stat old{};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) return Fail(SystemError("open", path, EISDIR));
  if (existed && !S_ISREG(old.st_mode)) {
    if (auto r = WriteInPlace(path, text); !r) return std::unexpected(r.error());
    return true;
  }
  RemoveStaleStagingFiles(dir, name);
  if (existed) {
    // Same content: leave the file, its times and its inode alone.
    if (auto current = ReadFile(target); current && *current == text) return false;
  }

  std::string staging = StagingPattern(dir, name);
  UniqueFd file(::mkostemp(staging.data(), O_CLOEXEC));
  if (!file.valid()) return Fail(SystemError("open", path, errno));
  const int fd = file.get();

  // Until it is renamed into place, a failure removes the staging file.
  auto fail = [&](Error error) -> Result<bool> {
    file.Reset();
    ::unlink(staging.c_str());
    return Fail(std::move(error));
  };
  if (auto r = WriteAll(fd, text, path); !r) return fail(r.error());
  // An existing file keeps its owner and mode; a new one gets `mode` less the
  // umask, as open(2) would have given it. The owner goes first: chown clears
  // set-ID bits.
  if (existed) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return fail(SystemError("chown", path, errno));
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(SystemError("chmod", path, errno));
  } else if (::fchmod(fd, mode & ~CurrentUmask() & 07777) != 0) {
    return fail(SystemError("chmod", path, errno));
  }
  if (::fsync(fd) != 0) return fail(SystemError("sync", path, errno));
  if (const int e = file.Close(); e != 0) return fail(SystemError("close", path, e));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(staging.c_str());
    return Fail(SystemError("rename", path, saved));
  }
  if (auto r = SyncDirectory(dir); !r) return std::unexpected(r.error());
  return true;
}

Result<> ReplaceLink(const std::string& target, const std::string& link) {
  const auto [dir, name] = SplitDirectory(link);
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

Result<std::optional<ModeChange>> RemoveModeBits(const std::string& path, mode_t bits) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const mode_t from = st.st_mode & 07777;
  const mode_t to = from & ~bits;
  if (to == from) return std::nullopt;
  if (::chmod(path.c_str(), to) != 0) return Fail(SystemError("chmod", path, errno));
  return ModeChange{from, to};
}

Result<> ChmodNoFollow(const std::string& path, mode_t mode) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return Fail(SystemError("open", path, errno));
  if (::fchmod(file.get(), mode) != 0) return Fail(SystemError("chmod", path, errno));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Fail(SystemError("open", path, errno));
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return Fail(SystemError("read", path, errno));
    }
  }
}

Result<> MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const auto slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirectories(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int saved = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, saved));
  }
  return {};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(dir);
  } else {
    joined = std::string(dir) + "/" + std::string(name);
  }
  if (joined.empty()) return {};

  const bool rooted = joined.front() == '/';
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string clean = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  return clean.empty() ? "." : clean;
}

}  // namespace talvorn::system
