// docs/secret-scrubbing.md shows the case table that the collector's own
// test runs (tests/support/secret_scrub_cases.json), so the two cannot
// drift: the part of the page between its two markers must be the table as
// rendered here. On a difference the test prints the whole rendered part,
// ready to paste.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/test_support.h"

namespace talvorn {
namespace {

constexpr std::string_view kStart =
    "<!-- The case table, from tests/support/secret_scrub_cases.json -->\n";
constexpr std::string_view kEnd = "<!-- End of the case table -->\n";

// `text` with its line feeds, tabs and bars written so that it stays in
// one table cell.
std::string InCell(const std::string& text) {
  std::string cell;
  for (const char c : text) {
    if (c == '\n') {
      cell += "\\n";
    } else if (c == '\t') {
      cell += "\\t";
    } else if (c == '|') {
      cell += "\\|";
    } else {
      cell += c;
    }
  }
  return cell;
}

std::string Code(const std::string& text) {
  const std::string cell = InCell(text);
  return cell.find('`') == std::string::npos ? "`" + cell + "`" : "`` " + cell + " ``";
}

std::string RenderedTable(const nlohmann::json& table) {
  std::string text;
  for (const auto& section : table.at("sections")) {
    text += "\n### " + section.at("title").get<std::string>() + "\n\n";
    text += "| sent | arrives | why |\n|---|---|---|\n";
    for (const auto& row : section.at("cases")) {
      const std::string sent = row.at("sent").get<std::string>();
      const std::string arrives =
          row.contains("arrives") ? Code(row.at("arrives").get<std::string>()) : "as sent";
      text +=
          "| " + Code(sent) + " | " + arrives + " | " + InCell(row.at("why").get<std::string>()) + " |\n";
    }
  }
  return text + "\n";
}

TEST(SecretScrubDocTest, ThePageShowsTheCaseTable) {
  const std::string source(testing::kSourceDir);
  const auto table =
      nlohmann::json::parse(testing::ReadFileOrDie(source + "/tests/support/secret_scrub_cases.json"));
  const std::string page = testing::ReadFileOrDie(source + "/docs/secret-scrubbing.md");
  const auto start = page.find(kStart);
  const auto end = page.find(kEnd);
  ASSERT_NE(start, std::string::npos) << "no line " << kStart;
  ASSERT_NE(end, std::string::npos) << "no line " << kEnd;
  ASSERT_LT(start, end);
  const std::string shown = page.substr(start + kStart.size(), end - start - kStart.size());
  const std::string rendered = RenderedTable(table);
  EXPECT_EQ(shown, rendered) << "docs/secret-scrubbing.md must hold, between its markers:\n"
                             << kStart << rendered << kEnd;
}

}  // namespace
}  // namespace talvorn
