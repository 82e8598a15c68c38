#include "base/unicode_case.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace td::base {
namespace {

TEST(UnicodeCase, LowersWithTheFullMappingAndItsContextRules) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Fix The BUILD", "fix the build"},
      {"\xC3\x9C" "BER", "\xC3\xBC" "ber"},                              // Über: beyond ASCII
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                           // İ: i and a combining dot, in any locale
      {"I", "i"},                                                        // never the dotless ı
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      // A sigma with no letter before it is no word's end: σ. (GLib's lowering, which two of the
      // copies used, gave the final ς here.)
      {"\xCE\xA3", "\xCF\x83"},
      {"\xCE\xA3 1", "\xCF\x83 1"},
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},  // a byte that is no UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(unicode_lower(c.text), c.lowered);
  }
}

TEST(UnicodeCase, AsciiLoweringLeavesEveryOtherByte) {
  EXPECT_EQ(to_lower('Q'), 'q');
  EXPECT_EQ(to_lower('q'), 'q');
  EXPECT_EQ(to_lower('@'), '@');
  // Bytes of UTF-8 characters stay whatever the process locale, where std::tolower would map a
  // single-byte locale's letters.
  EXPECT_EQ(to_lower('\xC0'), '\xC0');
  EXPECT_EQ(to_lower("\xC3\x80" "B"), "\xC3\x80" "b");
}

}  // namespace
}  // namespace td::base
