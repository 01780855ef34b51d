/*
 * Checks that wrapping an error puts the new text in front of the old one and keeps the old error
 * reachable, and how a failed system call is worded.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace talvorn {
namespace {

Result<int> Inner() { return Fail("exit status 3"); }

Result<int> Outer() {
  auto r = Inner();
  if (!r) return Wrap("failed to run", r.error());
  return *r;
}

TEST(ErrorTest, WrapBuildsTheChainAndKeepsTheCause) {
  auto r = Wrap("failed to deploy", Outer().error());
  const Error& e = r.error();
  EXPECT_EQ(e.message(), "failed to deploy: failed to run: exit status 3");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "failed to run: exit status 3");
  EXPECT_EQ(e.root().message(), "exit status 3");
  EXPECT_EQ(e.root().cause(), nullptr);
}

TEST(ErrorTest, SystemErrorNamesTheCallAndPath) {
  EXPECT_EQ(SystemError("open", "/x/y", ENOENT).message(), "open /x/y: no such file or directory");
  // An empty path drops out together with its space, so the text starts with "pipe:" and not with
  // "pipe :".
  EXPECT_EQ(SystemError("pipe", "", EMFILE).message(), "pipe: too many open files");
}

}  // namespace
}  // namespace talvorn
