// Private directories that last as long as the object that made them.
#include "internal/system/temporary_directory.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "internal/system/files.h"

namespace talvorn::system {

// Makes uniquely named private directories and deletes them when their owning object is destroyed.
// Ownership is a non-empty path_, which a move hands over. Directories whose destructor never ran
// are found by name and swept up separately.
std::string SystemTemporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
}

void RemoveStaleTemporaryDirectories(const std::string& dir, std::string_view prefix) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  // Matches are only collected here and removed after closedir, so the listing does not change
  // while it is read.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name.size() != prefix.size() + 6 || !entry_name.starts_with(prefix)) continue;
    const std::string path = JoinPath(dir, entry_name);
    struct stat st{};
    // lstat does not follow a link, so a link to a directory fails S_ISDIR. Mode 0700 passes the
    // mask; 0750 leaves 0050 and is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0077) != 0) {
      continue;
    }
    stale.push_back(path);
  }
  ::closedir(listing);
  for (const auto& path : stale) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

Result<TemporaryDirectory> TemporaryDirectory::Create(const std::string& pattern) {
  // mkdtemp overwrites the X's in place, so it gets a copy and the error can still show the
  // pattern.
  std::string path = pattern;
  // mkdtemp makes the directory with mode 0700.
  if (::mkdtemp(path.data()) == nullptr) return Fail(SystemError("mkdtemp", pattern, errno));
  return TemporaryDirectory(std::move(path));
}

// Emptying the source leaves one owner, so the directory is not removed when the moved-from object
// dies.
TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace talvorn::system
