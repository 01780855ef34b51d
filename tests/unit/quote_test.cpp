#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace talvorn {
namespace {

TEST(QuoteTest, Table) {
  const struct {
    const char* label;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "maybe it's", R"("maybe it's")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"printable UTF-8", "h\u00e9 \u2713 \u65e5\u672c \U0001F600 \uFFFD",
       "\"h\u00e9 \u2713 \u65e5\u672c \U0001F600 \uFFFD\""},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "\u00a0", R"("\u00a0")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"byte order mark", "\uFEFF", R"("\ufeff")"},
      {"private use", "\uE000", R"("\ue000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"tag beyond the BMP", "\U000E0001", R"("\U000e0001")"},
      {"last rune", "\U0010FFFF", R"("\U0010ffff")"},
      {"stray bytes", "a\xff\x80z", R"("a\xff\x80z")"},
      {"truncated sequence", "\xe2\x9c", R"("\xe2\x9c")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"bad continuation", "\xe2(\xa1", R"("\xe2(\xa1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace talvorn
