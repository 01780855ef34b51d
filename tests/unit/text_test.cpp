/*
 * Runs TrimSpace over a table of labelled strings and compares each result byte for byte, with
 * white space from ASCII and from the rest of Unicode, and with bytes at which trimming has to
 * stop.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace talvorn {
namespace {

// Trimming goes by whole UTF-8 characters, not bytes. U+0085 is white space as C2 85, but a lone
// 85 is malformed and stays. In the invalid UTF-8 case the outer spaces go, then the broken
// sequences stop both ends, so the spaces inside them remain.
TEST(TrimSpaceTest, RemovesASCIIAndUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    const char* label;
    std::string text;
    std::string trimmed;
  };
  // The literals are split before "abc" because a hex escape takes in all hex digits that follow:
  // "\xA0abc" would be read as one escape.
  const Case cases[] = {
      {"nothing to trim", "abc", "abc"},
      {"empty", "", ""},
      {"only white space", " \t\n\v\f\r", ""},
      {"spaces and two line feeds", "  abc  \n\n", "abc"},
      {"inner white space kept", " a b\tc ", "a b\tc"},
      {"next line and no-break space",
       "\xC2\x85\xC2\xA0"
       "abc"
       "\xC2\xA0\xC2\x85",
       "abc"},
      {"ogham space mark",
       "\xE1\x9A\x80"
       "abc"
       "\xE1\x9A\x80",
       "abc"},
      {"en quad and hair space",
       "\xE2\x80\x80"
       "abc"
       "\xE2\x80\x8A",
       "abc"},
      {"line and paragraph separators",
       "\xE2\x80\xA8"
       "abc"
       "\xE2\x80\xA9",
       "abc"},
      {"narrow no-break and math space",
       "\xE2\x80\xAF"
       "abc"
       "\xE2\x81\x9F",
       "abc"},
      {"ideographic space",
       "\xE3\x80\x80"
       "abc"
       "\xE3\x80\x80\n",
       "abc"},
      {"zero width space is not white space",
       "\xE2\x80\x8B"
       "abc",
       "\xE2\x80\x8B"
       "abc"},
      {"byte-order mark is not white space",
       "\xEF\xBB\xBF"
       "abc",
       "\xEF\xBB\xBF"
       "abc"},
      {"a lone 0x85 byte is not white space",
       "\x85"
       "abc"
       "\xA0",
       "\x85"
       "abc"
       "\xA0"},
      {"invalid UTF-8 stops trimming", " \xE2\x80 abc \x80\x80 ", "\xE2\x80 abc \x80\x80"},
      {"all Unicode white space only",
       "\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
       "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TrimSpace(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace talvorn
