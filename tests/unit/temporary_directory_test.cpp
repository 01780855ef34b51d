// Temporary directories: private, and gone with everything in them once
// their owner is.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>

#include "internal/system/temporary_directory.h"
#include "tests/support/test_support.h"

namespace talvorn::system {
namespace {

namespace fs = std::filesystem;
using talvorn::testing::ErrorText;
using talvorn::testing::FileMode;
using talvorn::testing::WriteFileOrDie;

TEST(TemporaryDirectoryTest, PrivateAndRemovedWithItsContentByItsLastOwner) {
  talvorn::testing::ScratchDir scratch("tvn-temporary-directory-test");
  // Declared outside the inner block so that it outlives made; path is a separate copy that can
  // still be checked once both owners are gone.
  std::optional<TemporaryDirectory> kept;
  std::string path;
  {
    auto made = TemporaryDirectory::Create(scratch.path() + "/work-XXXXXX");
    ASSERT_TRUE(made) << made.error().message();
    path = made->path();
    EXPECT_EQ(fs::path(path).parent_path(), scratch.path());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("work-"));
    // mkdtemp replaces the six X's, so a name still ending in them would be the pattern and not
    // the directory made.
    EXPECT_FALSE(path.ends_with("XXXXXX"));
    EXPECT_EQ(FileMode(path), 0700);
    // A file two levels down calls for recursive removal: rmdir alone fails on a directory that is
    // not empty.
    fs::create_directories(path + "/nested/deeper");
    WriteFileOrDie(path + "/nested/deeper/file", "content\n");
    // The moved-from object goes away here and must remove nothing.
    kept.emplace(std::move(*made));
  }
  EXPECT_TRUE(fs::exists(path + "/nested/deeper/file"));
  EXPECT_EQ(kept->path(), path);
  kept.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(TemporaryDirectoryTest, FailureNamesThePatternAsGiven) {
  // The parent is missing, so mkdtemp fails with ENOENT; the message must still show the X's of
  // the pattern.
  auto made = TemporaryDirectory::Create("/nonexistent-tvn/work-XXXXXX");
  EXPECT_EQ(ErrorText(made), "mkdtemp /nonexistent-tvn/work-XXXXXX: no such file or directory");
}

TEST(TemporaryDirectoryTest, SystemTemporaryDirectoryFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because a later setenv or unsetenv may invalidate what getenv returned; saved itself is
  // afterwards only compared with null, which tells unset from empty.
  const std::string saved_value = saved != nullptr ? saved : "";
  struct Case {
    const char* label;
    const char* tmpdir;  // null: unset
    const char* expected;
  } cases[] = {
      {"unset", nullptr, "/tmp"},
      {"empty", "", "/tmp"},
      {"set", "/var/tmp/elsewhere", "/var/tmp/elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.tmpdir, 1);
    }
    // EXPECT, not ASSERT: a failed case must not return before the old value is put back.
    EXPECT_EQ(SystemTemporaryDirectory(), c.expected);
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace talvorn::system
