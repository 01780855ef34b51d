#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace talvorn::system {

// The lock that keeps two runs of a program on one host apart. It is a POSIX
// record lock (fcntl(2)) on a file: the kernel drops it when the holder ends
// in any way, SIGKILL and power loss included, so a killed run never blocks
// the next one, and a refused run learns the holder's process ID from the
// kernel rather than from the file. On /run (a tmpfs that every systemd host
// mounts at boot), taking the lock writes nothing persistent and needs no
// directory made first.
//
// Holds the lock until it goes away (or the process ends).
class RunLock {
 public:
  // Takes the lock on `path` without waiting: the file is made (mode 0644)
  // when missing, and holds the holder's process ID and a line feed while
  // the lock is held. Fails with
  //   another run of the installer is in progress (PID N)
  // while another process holds it (without "(PID N)" when that process is
  // in another PID namespace), or "open PATH: ...", "lock PATH: ...".
  [[nodiscard]] static Result<RunLock> Acquire(const std::string& path);

  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) = delete;

 private:
  explicit RunLock(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

}  // namespace talvorn::system
