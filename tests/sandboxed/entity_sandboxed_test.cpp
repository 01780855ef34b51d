// The entity file on a (throwaway) host: created, reused, replaced, and the
// ways its reading and saving fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/installer/config.h"
#include "internal/installer/entity.h"
#include "internal/system/files.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {

using system::FileExists;

namespace {

using talvorn::testing::FileMode;
using talvorn::testing::ReadFileOrDie;
using talvorn::testing::WriteFileOrDie;

const std::string kPath(kEntityFile);
const std::string kDir(kDataDir);
const std::string kChownLog = "/tmp/chown-calls";
constexpr const char* kCanonical = "123e4567-e89b-12d3-a456-426614174000";

// The defaulted comparison lets EXPECT_EQ check user and group together.
struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

Owner OwnerOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

// A missing log reads as empty text, which stands for no chown run at all.
std::string ChownCalls() {
  return ::access(kChownLog.c_str(), F_OK) == 0 ? ReadFileOrDie(kChownLog) : "";
}

class EntityFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talvorn::testing::RequireLightSandbox();
    ::umask(022);
    // Records every run, then does the real thing.
    talvorn::testing::InstallStandIn("chown",
                                     "echo \"$*\" >> " + kChownLog + "\nexec /usr/bin/chown \"$@\"");
  }

  // A stored file as some other tool might have left it.
  void Store(const std::string& content) {
    ::mkdir(kDir.c_str(), 0700);
    ::unlink(kPath.c_str());
    // Store unlinks the old file first, so this creates a new one and the mode 0600 does not
    // depend on an earlier case.
    WriteFileOrDie(kPath, content, 0600);
    // An owner that is neither root nor the user of the test makes any change of ownership
    // visible.
    ASSERT_EQ(::chown(kPath.c_str(), 1234, 1234), 0);
    ::unlink(kChownLog.c_str());
  }

  // The result leaves the capture through the lambda's reference; *out is replaced on each call.
  Result<std::string> Run(std::string* out) {
    Result<std::string> id;
    *out = testing::CaptureStdout([&] { id = GetOrCreateEntityID(); });
    return id;
  }
};

void ExpectFreshIdentifier(const std::string& id) {
  // 32 hex digits and 4 hyphens make 36 characters. As an ASSERT it returns from this helper at
  // once, so the indexing below stays within the string.
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_TRUE(isValidUUID(id)) << id;
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), the version of a UUID; index
  // 19 opens the fourth group and carries the variant, whose values are 8, 9, a and b.
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST_F(EntityFileTest, CreatesTheFileOnAFreshHostAndReusesIt) {
  ASSERT_FALSE(FileExists(kDir));
  std::string out;
  auto id = Run(&out);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(out, "");
  ExpectFreshIdentifier(*id);

  EXPECT_EQ(FileMode(kDir), 0750);
  EXPECT_EQ(FileMode(kPath), 0640);
  EXPECT_EQ(OwnerOf(kPath), (Owner{0, 0}));
  EXPECT_EQ(ReadFileOrDie(kPath), *id + "\n");
  // 36 characters and the line feed.
  EXPECT_EQ(ReadFileOrDie(kPath).size(), 37u);
  EXPECT_EQ(ChownCalls(), "root:root /var/lib/tvn-collector-agent/entity_id\n");

  // The next run finds it and changes nothing.
  auto again = Run(&out);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadFileOrDie(kPath), *id + "\n");
  // Still a single line, so the second run did not call chown again.
  EXPECT_EQ(ChownCalls(), "root:root /var/lib/tvn-collector-agent/entity_id\n");
}

TEST_F(EntityFileTest, ReusesAValidStoredIdentifierExactlyAsRead) {
  const std::string canonical = kCanonical;
  struct Case {
    const char* label;
    std::string content;
    std::string id;
  };
  // White space around the identifier is dropped, but its spelling is kept: case, braces, a urn
  // prefix or missing hyphens come back unchanged. The last case needs trimming that knows white
  // space of more than one byte.
  const Case cases[] = {
      {"surrounded by spaces, two line feeds", "  " + canonical + "  \n\n", canonical},
      {"upper case", "123E4567-E89B-12D3-A456-426614174ABC\n", "123E4567-E89B-12D3-A456-426614174ABC"},
      {"braces", "{" + canonical + "}\n", "{" + canonical + "}"},
      {"any enclosing bytes", "x" + canonical + "y", "x" + canonical + "y"},
      {"urn prefix in capitals", "URN:UUID:" + canonical + "\r\n", "URN:UUID:" + canonical},
      {"no hyphens", "\t123e4567e89b12d3a456426614174000\n", "123e4567e89b12d3a456426614174000"},
      {"all zero", "00000000-0000-0000-0000-000000000000\n", "00000000-0000-0000-0000-000000000000"},
      {"Unicode white space", "\xC2\xA0" + canonical + "\xE3\x80\x80\n", canonical},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Store(c.content);
    std::string out;
    auto id = Run(&out);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(out, "");
    // Not rewritten and not handed over: the file is exactly as it was.
    EXPECT_EQ(ReadFileOrDie(kPath), c.content);
    // 0600 and the owner 1234 come from Store; a rewrite by the installer would have shown in the
    // mode, the owner or the log.
    EXPECT_EQ(FileMode(kPath), 0600);
    EXPECT_EQ(OwnerOf(kPath), (Owner{1234, 1234}));
    EXPECT_EQ(ChownCalls(), "");
  }
}

TEST_F(EntityFileTest, ReplacesAnInvalidIdentifierKeepingTheFileMode) {
  // The third entry still has 36 characters, but its first hyphen sits at index 7 instead of 8, so
  // a check of the length alone would accept it.
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"white space only", " \n\t\n"},
      {"hyphen moved", "123e456-7e89b-12d3-a456-426614174000\n"},
      {"letter g", "123e4567-e89b-12d3-a456-42661417400g\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Store(c.content);
    std::string out;
    auto id = Run(&out);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(out, "Warning: Existing entity ID is invalid, generating new one\n");
    ExpectFreshIdentifier(*id);
    EXPECT_EQ(ReadFileOrDie(kPath), *id + "\n");
    // A file created from nothing gets 0640. Here the existing file is rewritten and keeps the
    // 0600 it had, while its owner changes to root.
    EXPECT_EQ(FileMode(kPath), 0600);
    EXPECT_EQ(OwnerOf(kPath), (Owner{0, 0}));
    EXPECT_EQ(ChownCalls(), "root:root /var/lib/tvn-collector-agent/entity_id\n");
  }
}

TEST_F(EntityFileTest, ADirectoryInPlaceOfTheFileIsAReadError) {
  ASSERT_EQ(::mkdir(kDir.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(kPath.c_str(), 0750), 0);
  std::string out;
  auto id = Run(&out);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(),
            "failed to read existing entity ID: read /var/lib/tvn-collector-agent/entity_id: "
            "is a directory");
  EXPECT_EQ(out, "");
  EXPECT_EQ(ChownCalls(), "");
  struct stat st{};
  ASSERT_EQ(::stat(kPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(EntityFileTest, SaveFailuresNameTheAction) {
  {
    SCOPED_TRACE("data directory path is a file");
    // With a plain file as the parent, the entity file counts as absent, so the run goes on to
    // save and fails when making the directory.
    WriteFileOrDie(kDir, "", 0644);
    std::string out;
    auto id = Run(&out);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(),
              "failed to save entity ID: failed to create directory: "
              "mkdir /var/lib/tvn-collector-agent: not a directory");
    EXPECT_EQ(out, "");
    // Frees the path for the directory that the next block creates.
    ASSERT_EQ(::unlink(kDir.c_str()), 0);
  }
  {
    SCOPED_TRACE("entity path is a link to nowhere");
    ASSERT_EQ(::mkdir(kDir.c_str(), 0750), 0);
    // Reading through the link finds nothing, so an identifier is generated; writing follows the
    // link too and fails because /nonexistent does not exist.
    ASSERT_EQ(::symlink("/nonexistent/entity_id", kPath.c_str()), 0);
    std::string out;
    auto id = Run(&out);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(),
              "failed to save entity ID: failed to write file: "
              "open /var/lib/tvn-collector-agent/entity_id: no such file or directory");
    EXPECT_EQ(out, "");
  }
  // Both runs failed before the ownership step, so chown was never called.
  EXPECT_EQ(ChownCalls(), "");
}

TEST_F(EntityFileTest, AFailingOwnershipChangeIsOnlyAWarning) {
  struct Case {
    const char* label;
    const char* path;  // PATH for the run
    std::string warning;
  };
  const Case cases[] = {
      {"chown fails", nullptr, "Warning: failed to set ownership on entity ID file: exit status 1\n"},
      {"chown missing", "/nonexistent",
       "Warning: failed to set ownership on entity ID file: "
       "exec: \"chown\": executable file not found in $PATH\n"},
  };
  talvorn::testing::InstallStandIn("chown", "echo 'chown: not permitted' >&2\nexit 1");
  const std::string saved_path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(kPath.c_str());
    ::setenv("PATH", c.path != nullptr ? c.path : saved_path.c_str(), 1);
    std::string out;
    auto id = Run(&out);
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(out, c.warning);
    ExpectFreshIdentifier(*id);
    EXPECT_EQ(ReadFileOrDie(kPath), *id + "\n");
  }
}

}  // namespace
}  // namespace talvorn::installer
