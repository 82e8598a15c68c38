/*
 * Checks UTF-8 handling on byte strings, from validity and decoding to counting and cutting.
 * Damaged input decodes to U+FFFD with a length to step over, and lossy conversion puts the same
 * character in its place. The cutting functions are held to character boundaries, so a limit that
 * falls inside a character gives a shorter result.
 */
#include "base/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace td::base {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // A broken sequence gets one U+FFFD for its longest start that could still have become a
  // character. E2 82 is such a start and gives one; in E0 80 AF the 80 may not follow E0, so each
  // of the three bytes gives its own.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"/home/anna/.config", true, "/home/anna/.config"},
      {"/home/j\xC3\xBCrgen", true, "/home/j\xC3\xBCrgen"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + kR + "b"},
      {"a\xE2\x82", false, "a" + kR},                 // cut-off character: one replacement
      {"\xF0\x9F\x98", false, kR},                    // cut-off four-byte character
      {"\xE2\x82" "a", false, kR + "a"},              // interrupted by ASCII
      {"\x80\x80", false, kR + kR},                   // stray continuation bytes
      {"\xC0\xAF", false, kR + kR},                   // overlong
      {"\xE0\x80\xAF", false, kR + kR + kR},          // overlong three-byte form
      {"\xED\xA0\x80", false, kR + kR + kR},          // surrogate
      {"\xF4\x90\x80\x80", false, kR + kR + kR + kR},  // above U+10FFFF
      {"\xF5\x80", false, kR + kR},                   // lead byte past U+10FFFF
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Utf8, DecodesScalarValuesAndEncodesThemBack) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  // For bad input, length tells the caller how far to step: E2 80 is skipped as a unit of 2, while
  // E2 before a parenthesis counts 1, so the parenthesis is decoded next.
  const std::vector<Case> cases = {
      {"A", U'A', 1, true},
      {"\xC3\xBC", U'\u00FC', 2, true},
      {"\xE2\x80\xA8", U'\u2028', 3, true},
      {"\xF0\x9F\x98\x80!", U'\U0001F600', 4, true},
      {"\xE2\x80", kReplacementChar, 2, false},
      {"\xE2(", kReplacementChar, 1, false},
      {"\xFF", kReplacementChar, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Utf8Char got = decode_utf8(c.bytes, 0);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.valid, c.valid);
    // Only valid input can round-trip: the replacement value would encode as EF BF BD, not as the
    // bytes read.
    if (c.valid) {
      std::string encoded;
      append_utf8(encoded, got.value);
      EXPECT_EQ(encoded, c.bytes.substr(0, c.length));
    }
  }
  std::string out;
  // A surrogate and the first value above U+10FFFF have no UTF-8 form, so each is written as
  // U+FFFD.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, kR + kR);
}

TEST(Utf8, CountsAndCutsOnlyAtCharacterBoundaries) {
  const std::string text = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a ü € 😀 z: 5 characters, 11 bytes
  EXPECT_EQ(utf8_length(text), 5u);
  EXPECT_EQ(utf8_length(""), 0u);

  struct Cut {
    std::size_t limit;
    std::string by_chars;  // utf8_prefix(text, limit)
    std::string by_bytes;  // utf8_cut(text, limit)
  };
  // Characters start at bytes 0, 1, 3, 6 and 10. With limit 4, by_chars takes four whole
  // characters, 10 bytes, while by_bytes backs up from byte 4 to byte 3, where € starts.
  const std::vector<Cut> cuts = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a\xC3\xBC", "a"},  // byte 2 is inside ü
      {3, "a\xC3\xBC\xE2\x82\xAC", "a\xC3\xBC"},
      {4, "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xBC"},  // inside €
      {5, text, "a\xC3\xBC"},
      {6, text, "a\xC3\xBC\xE2\x82\xAC"},
      {9, text, "a\xC3\xBC\xE2\x82\xAC"},  // inside 😀
      {10, text, "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {50, text, text},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(utf8_prefix(text, c.limit), c.by_chars);
    EXPECT_EQ(utf8_cut(text, c.limit), c.by_bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_cut(text, c.limit)));
  }
}

TEST(Utf8, DropsOnlyACharacterThatIsCutShort) {
  struct Case {
    std::string bytes;
    std::string kept;
  };
  // A tail is cut only when its lead byte announces more bytes than follow: E2 calls for three in
  // all, so E2 82 goes.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"ab\xC3\xBC", "ab\xC3\xBC"},
      {"ab\xC3", "ab"},
      {"ab\xE2\x82", "ab"},
      {"ab\xF0\x9F\x98", "ab"},
      {"ab\xF0\x9F\x98\x80", "ab\xF0\x9F\x98\x80"},
      {"\x80\x80", "\x80\x80"},  // nothing to cut back to
      // Bytes that never start a character promise nothing more: they stay for the reader to
      // replace.
      {"ab\xF8", "ab\xF8"},
      {"ab\xFF\x80", "ab\xFF\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_without_cut_tail(c.bytes), c.kept);
  }
}

}  // namespace
}  // namespace td::base
