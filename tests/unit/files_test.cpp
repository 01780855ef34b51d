// The shared file operations, in a temporary folder under /tmp.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/system/files.h"
#include "tests/support/test_support.h"

namespace talvorn::system {
namespace {

using talvorn::testing::ErrorText;
using talvorn::testing::FileMode;
using talvorn::testing::ReadFileOrDie;
using talvorn::testing::WriteFileOrDie;

// Uses lstat, so a link gives its own inode and not that of the file it names. A path that cannot
// be examined gives 0, so two failed lookups would compare equal.
ino_t Inode(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The umask belongs to the whole process, so it is pinned to 022 for the mode checks and put back
// afterwards; a test that sets another one, such as 077, does not pass it on to the next.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }

  // Must stay declared before dir_, which is initialized from it: members are initialized in
  // declaration order.
  talvorn::testing::ScratchDir scratch_{"tvn-files-test"};
  const std::string dir_ = scratch_.path();
  mode_t saved_umask_ = 022;
};

TEST_F(FilesTest, FileExistsFollowsLinksAndIgnoresTheKind) {
  WriteFileOrDie(dir_ + "/file", "x");
  ::mkdir((dir_ + "/dir").c_str(), 0700);
  ::symlink((dir_ + "/file").c_str(), (dir_ + "/good-link").c_str());
  ::symlink((dir_ + "/missing").c_str(), (dir_ + "/dangling-link").c_str());
  ::symlink("dir", (dir_ + "/dir-link").c_str());
  // "/file/below" looks for something beneath a regular file. The lookup fails for another reason
  // than a missing name, and the answer is still a plain false.
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {
      {"/file", true},           {"/dir", true},      {"/good-link", true},   {"/dir-link", true},
      {"/dangling-link", false}, {"/missing", false}, {"/file/below", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(dir_ + c.name), c.exists);
  }
  EXPECT_FALSE(FileExists(""));
}

TEST_F(FilesTest, WriteFileCreatesWithTheModeLessTheUmask) {
  const std::string path = dir_ + "/new";
  ASSERT_EQ(ErrorText(WriteFile(path, "KEY=value\n", 0666)), "<none>");
  EXPECT_EQ(ReadFileOrDie(path), "KEY=value\n");
  // 0666 without the bits of umask 022 leaves 0644.
  EXPECT_EQ(FileMode(path), 0644);

  ::umask(077);
  // 0755 without the bits of umask 077 leaves 0700. Empty content still has to create the file.
  ASSERT_EQ(ErrorText(WriteFile(dir_ + "/private", "", 0755)), "<none>");
  EXPECT_EQ(FileMode(dir_ + "/private"), 0700);
  EXPECT_EQ(ReadFileOrDie(dir_ + "/private"), "");
}

// Giving a file to another owner needs privileges, normally root. Without them the chown assertion
// ends the test before WriteFile is called.
TEST_F(FilesTest, WriteFileOverAnExistingFileKeepsModeAndOwner) {
  const std::string path = dir_ + "/env";
  // Longer than the new text on purpose: if old bytes survived the write, they would show up after
  // "new\n".
  WriteFileOrDie(path, "a much longer old content that must disappear\n", 0600);
  ::chmod(path.c_str(), 0600);
  // Any owner but ours shows that the owner moved onto the new content.
  ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);

  // The 0644 passed here must have no effect, because the mode argument counts for new files and
  // this one already has 0600.
  ASSERT_EQ(ErrorText(WriteFile(path, "new\n", 0644)), "<none>");
  EXPECT_EQ(ReadFileOrDie(path), "new\n");
  EXPECT_EQ(FileMode(path), 0600);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
}

TEST_F(FilesTest, WriteFileReportsWhetherTheContentChanged) {
  const std::string path = dir_ + "/config.yaml";
  auto first = WriteFile(path, "a: 1\n", 0644);
  ASSERT_EQ(ErrorText(first), "<none>");
  // The result holds a bool that is true when the content was written. It is dereferenced after
  // the ErrorText assertion, since a failed result has no value to read.
  EXPECT_TRUE(*first);

  // The same text again leaves the very same file in place.
  const ino_t before = Inode(path);
  auto same = WriteFile(path, "a: 1\n", 0644);
  ASSERT_EQ(ErrorText(same), "<none>");
  EXPECT_FALSE(*same);
  // An equal inode shows more than equal text would: rewriting the same content through a rename
  // would also leave the text unchanged, but under another inode.
  EXPECT_EQ(Inode(path), before);

  auto changed = WriteFile(path, "a: 2\n", 0644);
  ASSERT_EQ(ErrorText(changed), "<none>");
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ReadFileOrDie(path), "a: 2\n");
  // A new file took the old one's place by rename: a reader never sees a mix.
  EXPECT_NE(Inode(path), before);
}

TEST_F(FilesTest, WriteFileThroughALinkReplacesTheFileItNamesAndKeepsTheLink) {
  ::mkdir((dir_ + "/real").c_str(), 0755);
  // The link made to this file is relative, "real/env", and resolves against the folder that holds
  // the link, not against the working directory. The second link is absolute and names a file that
  // does not exist yet.
  WriteFileOrDie(dir_ + "/real/env", "old\n", 0600);
  ::symlink("real/env", (dir_ + "/env").c_str());
  ::symlink((dir_ + "/real/new").c_str(), (dir_ + "/dangling").c_str());

  ASSERT_EQ(ErrorText(WriteFile(dir_ + "/env", "new\n", 0644)), "<none>");
  // Writing through the dangling link creates the file it names. The new file takes the mode given
  // here, as 0640 has no bit that umask 022 clears.
  ASSERT_EQ(ErrorText(WriteFile(dir_ + "/dangling", "made\n", 0640)), "<none>");

  struct stat st{};
  // lstat examines the link itself. With stat the call would follow it, and S_ISLNK could not be
  // true.
  ASSERT_EQ(::lstat((dir_ + "/env").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileOrDie(dir_ + "/real/env"), "new\n");
  EXPECT_EQ(FileMode(dir_ + "/real/env"), 0600);
  ASSERT_EQ(::lstat((dir_ + "/dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileOrDie(dir_ + "/real/new"), "made\n");
  EXPECT_EQ(FileMode(dir_ + "/real/new"), 0640);
}

TEST_F(FilesTest, WriteFileRemovesStagingFilesAKilledRunLeftBehind) {
  // A staging name is a dot, the target's file name, ".tvn-new-" and a suffix. Writing entity_id
  // may clear away leftovers that carry its own name, while those of ".other" could belong to a
  // different write and must stay.
  WriteFileOrDie(dir_ + "/.entity_id.tvn-new-Ab12Cd", "half");
  WriteFileOrDie(dir_ + "/.other.tvn-new-Ab12Cd", "not ours");
  ASSERT_EQ(ErrorText(WriteFile(dir_ + "/entity_id", "id\n", 0640)), "<none>");

  // FileMode gives -1 for a path that is not there, which is how the removal shows.
  EXPECT_EQ(FileMode(dir_ + "/.entity_id.tvn-new-Ab12Cd"), -1);
  EXPECT_EQ(ReadFileOrDie(dir_ + "/.other.tvn-new-Ab12Cd"), "not ours");
  EXPECT_EQ(ReadFileOrDie(dir_ + "/entity_id"), "id\n");

  // Also when the content is already there and nothing is rewritten.
  WriteFileOrDie(dir_ + "/.entity_id.tvn-new-Zz99Yy", "half");
  ASSERT_EQ(ErrorText(WriteFile(dir_ + "/entity_id", "id\n", 0640)), "<none>");
  EXPECT_EQ(FileMode(dir_ + "/.entity_id.tvn-new-Zz99Yy"), -1);
}

TEST_F(FilesTest, WriteFileErrorsNameTheFailingCall) {
  ::mkdir((dir_ + "/dir").c_str(), 0755);
  // Each message starts with the call that failed. /dev/full can be opened and refuses the data
  // with ENOSPC, so its message names write, whereas the other two already fail at open.
  struct Case {
    std::string label, path, error;
  } cases[] = {
      {"missing folder", dir_ + "/none/file", "open " + dir_ + "/none/file: no such file or directory"},
      {"a directory", dir_ + "/dir", "open " + dir_ + "/dir: is a directory"},
      {"device full", "/dev/full", "write /dev/full: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ErrorText(WriteFile(c.path, "text", 0644)), c.error);
  }
}

TEST_F(FilesTest, MakeDirectoriesCreatesEveryMissingParent) {
  const std::string path = dir_ + "/a/b/c";
  ASSERT_EQ(ErrorText(MakeDirectories(path, 0750)), "<none>");
  // The parents made on the way get the same mode as the last folder; umask 022 clears nothing
  // from 0750.
  EXPECT_EQ(FileMode(dir_ + "/a"), 0750);
  EXPECT_EQ(FileMode(path), 0750);
  // Existing folders are left as they are, trailing separators are fine.
  ::chmod((dir_ + "/a").c_str(), 0700);
  EXPECT_EQ(ErrorText(MakeDirectories(dir_ + "/a/b/", 0755)), "<none>");
  EXPECT_EQ(FileMode(dir_ + "/a"), 0700);

  WriteFileOrDie(dir_ + "/file", "");
  EXPECT_EQ(ErrorText(MakeDirectories(dir_ + "/file", 0755)), "mkdir " + dir_ + "/file: not a directory");
  // The message names the component that is in the way, "/file", and not the full path that was
  // asked for.
  EXPECT_EQ(ErrorText(MakeDirectories(dir_ + "/file/sub", 0755)),
            "mkdir " + dir_ + "/file: not a directory");
}

// Whatever a rename can replace is replaced; a directory with content is
// refused and kept. Either way no staging link is left beside it.
TEST_F(FilesTest, ReplaceLinkPointsThePathAtTheTarget) {
  const std::string link = dir_ + "/link";
  const std::string target = dir_ + "/target";
  // The arrange functions capture link and dir_ by reference and run later, inside the loop, so
  // the strings they use must outlive the table.
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"nothing there", [] {}, "<none>"},
      {"a dangling link", [&] { ::symlink((dir_ + "/gone").c_str(), link.c_str()); }, "<none>"},
      {"a regular file", [&] { WriteFileOrDie(link, "stale copy\n"); }, "<none>"},
      {"an empty directory", [&] { ::mkdir(link.c_str(), 0755); }, "<none>"},
      {"a directory with content",
       [&] {
         ::mkdir(link.c_str(), 0755);
         WriteFileOrDie(link + "/kept", "x");
       },
       "symlink " + target + " " + link + ": directory not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, so that arrange starts from an empty place. remove_all
    // deletes a link itself without following it, and a path that does not exist is no error.
    std::filesystem::remove_all(link);
    c.arrange();
    EXPECT_EQ(ErrorText(ReplaceLink(target, link)), c.error);
    if (c.error == "<none>") {
      // Compares the text stored in the link. The target is never created in this test, so a check
      // that followed the link would fail.
      EXPECT_EQ(std::filesystem::read_symlink(link), target);
    } else {
      EXPECT_EQ(ReadFileOrDie(link + "/kept"), "x");
    }
    // Scans the whole folder because the staging link's full name is not known here, just its
    // beginning, ".link.".
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".link.")) << entry.path();
    }
  }
}

// An unpacked member that is a link must not lend its mode to what it names.
TEST_F(FilesTest, ChmodNoFollowRefusesALink) {
  const std::string file = dir_ + "/file";
  WriteFileOrDie(file, "x", 0600);
  ::symlink(file.c_str(), (dir_ + "/link").c_str());
  // This is the text for ELOOP, the error an open with O_NOFOLLOW gives when the last component is
  // a link.
  EXPECT_EQ(ErrorText(ChmodNoFollow(dir_ + "/link", 0755)),
            "open " + dir_ + "/link: too many levels of symbolic links");
  EXPECT_EQ(FileMode(file), 0600);
  EXPECT_EQ(ErrorText(ChmodNoFollow(file, 0755)), "<none>");
  EXPECT_EQ(FileMode(file), 0755);
}

// The paths are joined as text and need not exist. A leading slash in the name does not make it
// replace the folder. ".." stops at the root, but a relative path keeps what it cannot resolve:
// "a" and "../.." give "..". Two empty parts give an empty string, not ".".
TEST(JoinPathTest, JoinsAndCleans) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/opt/otel-collector", "bin", "/opt/otel-collector/bin"},
      {"/opt/otel-collector/", "/bin/", "/opt/otel-collector/bin"},
      {"/etc//otel-collector", "./config.yaml", "/etc/otel-collector/config.yaml"},
      {"/a/b", "../c", "/a/c"},
      {"/", "..", "/"},
      {"/a", "../../..", "/"},
      {"a", "../..", ".."},
      {"../a", "../b", "../b"},
      {"a", "..", "."},
      {"", "name", "name"},
      {"dir", "", "dir"},
      {"", "", ""},
      {"/", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(JoinPath(c.dir, c.name), c.joined);
  }
}

}  // namespace
}  // namespace talvorn::system
