// Private directories that last as long as the object that made them.
#include "internal/installer/temporary_directory.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace talvorn::installer {

std::string SystemTemporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
}

Result<TemporaryDirectory> TemporaryDirectory::Create(const std::string& pattern) {
  std::string path = pattern;
  // mkdtemp makes the directory with mode 0700.
  if (::mkdtemp(path.data()) == nullptr) return Fail(SystemError("mkdtemp", pattern, errno));
  return TemporaryDirectory(std::move(path));
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace talvorn::installer
