#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"

namespace talvorn::installer {

// The system's temporary directory: TMPDIR, or "/tmp" when TMPDIR is unset
// or empty.
std::string SystemTemporaryDirectory();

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

}  // namespace talvorn::installer
