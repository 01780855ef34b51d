// One run at a time: a record lock on a file.
#include "internal/system/run_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <utility>
#include <unistd.h>

namespace talvorn::system {

Result<RunLock> RunLock::Acquire(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file.valid()) return Fail(SystemError("open", path, errno));
  const int fd = file.get();
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (::fcntl(fd, F_SETLK, &whole) != 0) {
    const int saved = errno;
    if (saved == EINTR) continue;
    if (saved != EAGAIN && saved != EACCES) {
      return Fail(SystemError("lock", path, saved));
    }
    struct flock holder = whole;
    if (::fcntl(fd, F_GETLK, &holder) != 0) return Fail(SystemError("lock", path, errno));
    // Released between the two calls: try again.
    if (holder.l_type == F_UNLCK) continue;
    std::string message = "another run of the installer is in progress";
    if (holder.l_pid > 0) message += " (PID " + std::to_string(holder.l_pid) + ")";
    return Fail(message);
  }
  // For an administrator who looks: the holder's process ID. The lock, not
  // this text, is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return RunLock(std::move(file));
}

}  // namespace talvorn::system
