#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace talvorn::system {

// The system's temporary directory: TMPDIR, or "/tmp" when TMPDIR is unset
// or empty.
std::string SystemTemporaryDirectory();

// Removes the directories PREFIX + six characters (mkdtemp(3)'s names) that
// a killed run left in `dir`: only real directories (not links) owned by
// this process's user and closed to everyone else, so that nothing another
// user made there is touched. For a caller holding the run lock, when no
// other run can be using one. Prints nothing; what cannot be removed stays.
void RemoveStaleTemporaryDirectories(const std::string& dir, std::string_view prefix);

// A new private directory (mode 0700), removed with everything in it when
// this object goes away; a failure of that removal is ignored.
class TemporaryDirectory {
 public:
  // Makes the directory from a mkdtemp(3) pattern, a path ending in
  // "XXXXXX". The error reads "mkdtemp PATTERN: ...".
  [[nodiscard]] static Result<TemporaryDirectory> Create(const std::string& pattern);

  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  ~TemporaryDirectory();

  const std::string& path() const { return path_; }

 private:
  explicit TemporaryDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace talvorn::system
