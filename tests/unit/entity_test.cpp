/*
 * Tests the check of a UUID's form and the generator of new ones. The check is the looser of the
 * two: it takes four spellings, either letter case and arbitrary version digits, so the generator
 * test uses it only as a first filter and then examines length, letter case, version and variant
 * itself. Randomness is judged over many draws, by the absence of repeats and the spread of one
 * digit.
 */
#include "internal/installer/entity.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace talvorn::installer {
namespace {

constexpr const char* kCanonical = "123e4567-e89b-12d3-a456-426614174000";

TEST(IsValidUUIDTest, AcceptsExactlyTheFourForms) {
  struct Case {
    const char* label;
    std::string text;
    bool valid;
  };
  const std::string canonical = kCanonical;
  // The four accepted lengths are 36 for the canonical form, 38 with one byte on either side (36 +
  // 2), 45 with the urn prefix (9 + 36) and 32 without hyphens. At length 38 the outer two bytes
  // are not examined, which is why "x" and a line feed pass. The 0x row also has 32 bytes and
  // fails on its "x".
  const Case cases[] = {
      {"canonical lowercase", canonical, true},
      {"canonical uppercase", "123E4567-E89B-12D3-A456-426614174ABC", true},
      {"all zero", "00000000-0000-0000-0000-000000000000", true},
      {"version and variant bits not examined", "ffffffff-ffff-0fff-0fff-ffffffffffff", true},
      {"braces", "{" + canonical + "}", true},
      {"any enclosing bytes", "x" + canonical + "\n", true},
      {"enclosing hyphens", "-" + canonical + "-", true},
      {"urn prefix", "urn:uuid:" + canonical, true},
      {"urn prefix in capitals", "URN:UUID:" + canonical, true},
      {"urn prefix mixed case", "uRn:UuId:" + canonical, true},
      {"32 hex digits", "123e4567e89b12d3a456426614174000", true},
      {"32 hex digits mixed case", "123E4567e89b12D3a456426614174AbC", true},

      {"empty", "", false},
      {"hyphen moved", "123e456-7e89b-12d3-a456-426614174000", false},
      {"hyphen moved in last group", "123e4567-e89b-12d3-a4564-26614174000", false},
      {"non-hex letter g", "123e4567-e89b-12d3-a456-42661417400g", false},
      {"space in place of a digit", "123e4567-e89b-12d3-a456-42661417400 ", false},
      {"hyphen in place of a digit", "123e4567-e89b-12d3-a456-4266141740-0", false},
      {"35 bytes", canonical.substr(1), false},
      {"37 bytes", canonical + "0", false},
      {"31 hex digits", "123e4567e89b12d3a45642661417400", false},
      {"33 hex digits", "123e4567e89b12d3a4564266141740000", false},
      {"32 bytes with a non-hex", "123e4567e89b12d3a45642661417400z", false},
      {"38 with a bad middle", "{123e4567-e89b-12d3-a456_426614174000}", false},
      {"urn prefix misspelled", "urn:uuix:" + canonical, false},
      {"urn prefix before a hyphenless form", "urn:uuid:123e4567e89b12d3a456426614174000", false},
      {"44 bytes", "urn:uuid" + canonical, false},
      {"46 bytes", "urn:uuid:" + canonical + "}", false},
      {"hex with 0x", "0x123e4567e89b12d3a4564266141740", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(isValidUUID(c.text), c.valid) << c.text;
  }
}

TEST(GenerateEntityIDTest, DrawsFreshVersion4IdentifiersInLowercaseCanonicalForm) {
  std::set<std::string> seen;
  // A digit's position in "89ab" picks its bit: '8' sets 1 and 'b' sets 8, so all four together
  // give 0xF.
  unsigned variant_digits_seen = 0;  // one bit per 8, 9, a, b
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    auto id = generateEntityID();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ASSERT_EQ(id->size(), 36u) << *id;
    ASSERT_TRUE(isValidUUID(*id)) << *id;
    // isValidUUID also accepts capitals, so lower case needs a check of its own.
    for (char c : *id) ASSERT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    // Offset 14 opens the third group (8 + 1 + 4 + 1) and holds the version; offset 19 opens the
    // fourth and holds the variant.
    ASSERT_EQ((*id)[14], '4') << *id;
    const std::string variants = "89ab";
    const auto variant = variants.find((*id)[19]);
    ASSERT_NE(variant, std::string::npos) << *id;
    variant_digits_seen |= 1u << variant;
    seen.insert(*id);
  }
  // A version 4 identifier has 122 random bits, so a repeat within 2000 draws points to the
  // generator and not to chance.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
  // All four variant digits turn up: the two free bits of byte 8 are random.
  EXPECT_EQ(variant_digits_seen, 0xFu);
}

}  // namespace
}  // namespace talvorn::installer
