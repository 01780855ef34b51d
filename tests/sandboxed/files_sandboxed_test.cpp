// WriteFile when the file system refuses the new content: the old content
// stays whole and nothing is left beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "internal/system/files.h"
#include "tests/support/test_support.h"

namespace talvorn::system {
namespace {

using talvorn::testing::ReadFileOrDie;
using talvorn::testing::WriteFileOrDie;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileFailureTest, TheOldContentSurvivesAndNoStagingFileRemains) {
  talvorn::testing::RequireLightSandbox();
  struct Case {
    const char* label;
    unsigned long remount_flags;  // for the 64 KiB tmpfs once the old file is in place
    std::string error;            // after "PATH"
  } cases[] = {
      {"file system full", 0, ": no space left on device"},
      {"read-only file system", MS_RDONLY, ": read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    talvorn::testing::ScratchDir scratch("tvn-write-file");
    const std::string dir = scratch.path() + "/etc";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
    const std::string path = dir + "/config.yaml";
    WriteFileOrDie(path, "old: content\n");
    // Leave less room than the new content needs.
    WriteFileOrDie(dir + "/filler", std::string(std::size_t{40} * 1024, 'x'));
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | c.remount_flags, "size=64k"), 0);

    auto r = WriteFile(path, std::string(std::size_t{32} * 1024, 'n'), 0644);
    ASSERT_FALSE(r);
    const std::string& message = r.error().message();
    EXPECT_NE(message.find(path + c.error), std::string::npos) << message;
    EXPECT_EQ(ReadFileOrDie(path), "old: content\n");
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"config.yaml", "filler"}))
        << "a staging file was left behind";
    ::umount2(dir.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace talvorn::system
