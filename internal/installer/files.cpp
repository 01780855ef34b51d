// File operations the steps share.
#include "internal/installer/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace talvorn::installer {

// A dangling link counts as missing, and so does a path that stat may not reach for lack of
// permission.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<> WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::size_t written = 0;
  // write may take fewer bytes than asked, so each pass resumes at `written`. Empty text skips the
  // loop and leaves an empty file.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // A signal came before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress would loop forever: count it as EIO.
      const int saved = n < 0 ? errno : EIO;
      ::close(fd);
      return Fail(SystemError("write", path, saved));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Fail(SystemError("close", path, errno));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Appended by length, so NUL bytes in the file are kept.
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno.
      const int saved = errno;
      ::close(fd);
      return Fail(SystemError("read", path, saved));
    }
  }
  ::close(fd);
  return content;
}

Result<> MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are skipped so that the parent is a real step up: "/a/b//" gives "/a", not
  // "/a/b".
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const auto slash = path.rfind('/', end - 1);
  // The recursion ends at an existing directory, at a bare relative name or just below the root.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirectories(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int saved = errno;
    // Another process may have created the directory since the first stat, and that counts as
    // success. The mkdir error is saved before this stat can replace it.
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
  // Two empty pieces give an empty string, whereas pieces that cancel out, such as "a" and "..",
  // give ".".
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
      // ".." removes the name before it. With none left, it is dropped under a root but kept in a
      // relative path: "/a" with "../../b" gives "/b", "a" with "../../b" gives "../b".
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

}  // namespace talvorn::installer
