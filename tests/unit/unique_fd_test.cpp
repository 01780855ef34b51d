// The descriptor owner: every descriptor closed once, by its last owner.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

#include "internal/base/unique_fd.h"

namespace talvorn {
namespace {

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, TheLastOwnerClosesAndNoOtherDoes) {
  int fd = -1;
  {
    UniqueFd last;
    {
      UniqueFd first(OpenNull());
      fd = first.get();
      ASSERT_TRUE(IsOpen(fd));
      last = UniqueFd(std::move(first));
    }
    // The moved-from owners went away without closing it.
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_EQ(last.get(), fd);
  }
  EXPECT_FALSE(IsOpen(fd));

  // Assigning over an owner closes what it held.
  UniqueFd owner(OpenNull());
  const int replaced = owner.get();
  UniqueFd other(OpenNull());
  const int kept = other.get();
  owner = std::move(other);
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_TRUE(IsOpen(kept));

  // Released, it is the caller's.
  const int released = owner.Release();
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(IsOpen(released));
  ::close(released);
}

// Once closed, the number may be handed out again at once: the owner must
// not close it a second time, or it would close someone else's file.
TEST(UniqueFdTest, CloseIsFinalAndReportsItsError) {
  UniqueFd owner(OpenNull());
  const int number = owner.get();
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(owner.valid());
  const int reused = OpenNull();
  ASSERT_EQ(reused, number);
  EXPECT_EQ(owner.Close(), 0);
  owner.Reset();
  EXPECT_TRUE(IsOpen(reused));
  ::close(reused);

  UniqueFd stale(reused);  // already closed above
  EXPECT_EQ(stale.Close(), EBADF);
}

}  // namespace
}  // namespace talvorn
