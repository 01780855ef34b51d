// Finding an archive's published digest, and hashing a file.
#include <gtest/gtest.h>
#include <string>

#include "internal/installer/checksum.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

const std::string kArchive = "otelcol-contrib_0.113.0_linux_amd64.tar.gz";
// Parentheses matter: they give 64 letters, whereas braces would make a two-character string from
// the values 64 and 'a'.
const std::string kDigestA(64, 'a');
// The sixteen lower-case hex digits four times over, 64 characters, so a changed or shifted digit
// shows in the comparison.
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(FindChecksumTest, FindsTheLineForTheExactName) {
  struct Case {
    const char* label;
    std::string text;
    std::string digest;  // empty: an error is expected
    std::string error;
  };
  // The rows fix these rules: the name must match whole, after two spaces; a repeated identical
  // line is accepted, but two different digests are a conflict; and one malformed line for the
  // archive spoils a good one beside it. A digest of 63 characters or with upper-case letters is
  // malformed, not missing.
  const Case cases[] = {
      {"among other archives",
       kDigestA + "  otelcol-contrib_0.113.0_linux_arm64.tar.gz\n" + kDigestB + "  " + kArchive + "\n" +
           kDigestA + "  otelcol-contrib_0.113.0_windows_amd64.tar.gz\n",
       kDigestB, ""},
      {"last line without a line feed", kDigestA + "  x.tar.gz\n" + kDigestB + "  " + kArchive, kDigestB,
       ""},
      {"same line twice", kDigestB + "  " + kArchive + "\n" + kDigestB + "  " + kArchive + "\n", kDigestB,
       ""},
      {"no line for the archive", kDigestA + "  otelcol-contrib_0.113.0_linux_arm64.tar.gz\n", "",
       "checksums file has no line for " + kArchive},
      {"empty file", "", "", "checksums file has no line for " + kArchive},
      {"an HTML page", "<html>Not Found</html>\n", "", "checksums file has no line for " + kArchive},
      {"name is a prefix of a longer one", kDigestB + "  " + kArchive + ".sig\n", "",
       "checksums file has no line for " + kArchive},
      {"name is a suffix of a longer one", kDigestB + "  old-" + kArchive + "\n", "",
       "checksums file has no line for " + kArchive},
      {"binary-mode marker", kDigestB + " *" + kArchive + "\n", "",
       "checksums file has no line for " + kArchive},
      {"carriage return ends the name", kDigestB + "  " + kArchive + "\r\n", "",
       "checksums file has no line for " + kArchive},
      {"upper-case digest",
       "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef  " + kArchive + "\n", "",
       "checksums file has a malformed line for " + kArchive},
      {"short digest", kDigestB.substr(1) + "  " + kArchive + "\n", "",
       "checksums file has a malformed line for " + kArchive},
      {"malformed line beside a good one",
       kDigestB + "  " + kArchive + "\nnot-a-digest  " + kArchive + "\n", "",
       "checksums file has a malformed line for " + kArchive},
      {"two different digests", kDigestA + "  " + kArchive + "\n" + kDigestB + "  " + kArchive, "",
       "checksums file has conflicting lines for " + kArchive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto digest = FindChecksum(c.text, kArchive);
    // An empty `error` marks a row that must succeed, so a row expecting failure has to carry its
    // message.
    if (c.error.empty()) {
      // ASSERT leaves the test at once, which keeps the next line from reading a digest that is
      // not there; the remaining rows are then not run.
      ASSERT_TRUE(digest) << digest.error().message();
      EXPECT_EQ(*digest, c.digest);
    } else {
      ASSERT_FALSE(digest) << *digest;
      EXPECT_EQ(digest.error().message(), c.error);
    }
  }
}

class FileSHA256Test : public ::testing::Test {
 protected:
  // Must stay declared before `dir_`, which is initialised from it. GoogleTest builds a new
  // fixture for each test, so no test sees another's files.
  talvorn::testing::ScratchDir scratch_{"tvn-checksum-test"};
  const std::string dir_ = scratch_.path();
};

TEST_F(FileSHA256Test, DigestsKnownContents) {
  struct Case {
    const char* label;
    std::string content;
    std::string digest;
  };
  // The empty row checks a digest with no data read at all, and the million bytes check that the
  // hash carries on across reads.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a's, more than one read", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All rows share one path; WriteFileOrDie truncates it, so nothing of the row before remains.
    const std::string path = dir_ + "/file";
    testing::WriteFileOrDie(path, c.content);
    auto digest = FileSHA256(path);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, c.digest);
  }
}

TEST_F(FileSHA256Test, MissingFileNamesTheCallAndPath) {
  // Nothing creates this name, and the scratch folder is fresh, so the open itself has to fail.
  auto digest = FileSHA256(dir_ + "/missing");
  ASSERT_FALSE(digest);
  // Compares the whole message, so the call's name, the path and the lower-case reason are all
  // fixed by this test.
  EXPECT_EQ(digest.error().message(), "open " + dir_ + "/missing: no such file or directory");
}

}  // namespace
}  // namespace talvorn::installer
