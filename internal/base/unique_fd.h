#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace talvorn {

// Owns one open file descriptor and closes it when it goes away, on every
// way out of a function. -1 means none. Where the result of close(2) matters
// (a file just written), the owner calls Close and checks it; the destructor
// ignores it, since by then there is nobody left to tell.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, still owned; -1 for none.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (its close result ignored) and takes `fd`.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes the descriptor now. Returns 0, or the errno of a failed close(2)
  // (the descriptor is gone either way). 0 when none was held.
  [[nodiscard]] int Close() noexcept {
    const int fd = Release();
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace talvorn
