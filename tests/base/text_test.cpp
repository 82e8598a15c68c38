/*
 * Pins down the text helpers with tables of input and expected output, one table per helper or
 * group of helpers. The rows mark where ASCII rules end and Unicode rules begin, and they require
 * malformed input, such as stray UTF-8 bytes or broken percent escapes, to come through unchanged.
 * Bytes are spelled as hex escapes so that the expected encoding is visible.
 */
#include "base/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace td::base {
namespace {

TEST(Text, TrimsAsciiWhiteSpace) {
  struct Case {
    std::string text, trimmed, start, end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n\f\v", "", "", ""},
      {"word", "word", "word", "word"},
      {"  two words\r\n", "two words", "two words\r\n", "  two words"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space stays
  };
  for (const auto& c : cases) {
    // PrintToString quotes and escapes the text, so rows made of blanks stay readable in a failure
    // message.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim(c.text), c.trimmed);
    EXPECT_EQ(trim_start(c.text), c.start);
    EXPECT_EQ(trim_end(c.text), c.end);
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOfTypedText) {
  struct Case {
    std::string text, trimmed;
  };
  // NEL is the two bytes C2 85 in UTF-8. The byte 85 alone must not count as it, so trimming has
  // to decode characters, from the end of the text as well.
  const std::vector<Case> cases = {
      {"\xC2\xA0 x y\r\n\t", "x y"},
      {"\xE3\x80\x80wide\xE2\x80\xA8", "wide"},     // ideographic space, line separator
      {"\xE2\x80\x8Bzero-width\xE2\x80\x8B", "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},  // not white space
      {"\xC2\x85next\xC2\x85", "next"},             // NEL
      {"\x85stray", "\x85stray"},                   // a lone byte is no character
      {"x\xC2", "x\xC2"},                           // cut-off character at the end
      {"\xE2\x80\x80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
  EXPECT_TRUE(is_white_space(U'\u205F'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
}

TEST(Text, JoinsWordsBySingleSpaces) {
  struct Case {
    std::string text, joined;
  };
  // The literal before "b" is split because a hex escape takes every hex digit that follows, and b
  // is one.
  const std::vector<Case> cases = {
      {"  fix\tthe\r\n\r\nparser  ", "fix the parser"},
      {"a\xC2\xA0\xE3\x80\x80" "b", "a b"},                          // no-break and ideographic spaces
      {"\xE2\x80\x8Bx\xE2\x80\x8B y", "\xE2\x80\x8Bx\xE2\x80\x8B y"},  // zero-width space is no gap
      {"x\x85 y\xC2", "x\x85 y\xC2"},                                 // stray bytes stay as they are
      {" \n\t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(join_words(c.text), c.joined);
  }
}

TEST(Text, SplitsLinesWithoutAnEmptyLastOne) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string text;
    Lines lines;
  };
  // Only \n ends a line, so \r stays in the result. A final \n opens no further line: "\n" gives
  // one empty line, while empty text gives none.
  const std::vector<Case> cases = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"\n", {""}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"crlf\r\nkept\r", {"crlf\r", "kept\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(split_lines(c.text), c.lines);
  }
}

TEST(Text, LowersAndComparesAsciiLettersOnly) {
  EXPECT_EQ(to_lower("Content-Type: TEXT/Html"), "content-type: text/html");
  EXPECT_EQ(to_lower("\xC3\x9C" "ber"), "\xC3\x9C" "ber");  // Ü is not ASCII
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Setting bit 0x20 on both sides would make "[" equal "{", so the comparison must check for
  // letters first.
  const std::vector<Case> cases = {
      {"", "", true},
      {"WebSocket", "websocket", true},
      {"wsl.EXE", "wsl.exe", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(istarts_with("<!DOCTYPE html>", "<!doctype"));
  // The text is shorter than the prefix, so it must answer false without reading past the end.
  EXPECT_FALSE(istarts_with("<!doc", "<!doctype"));
}

TEST(Text, DecodesPercentEscapesOnly) {
  struct Case {
    std::string text, decoded;
  };
  // A percent sign without two hex digits is kept alone and reading goes on at the next character:
  // in "%%41" the first stays and %41 becomes A. The %00 row gives its length, 2, because a plain
  // literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"", ""},
      {"a%20b", "a b"},
      {"%2fhome%2Fx", "/home/x"},
      {"%C3%BC", "\xC3\xBC"},
      {"a+b", "a+b"},           // no form decoding
      {"%", "%"},
      {"%4", "%4"},             // too short at the end
      {"%zz%41", "%zzA"},
      {"100%", "100%"},
      {"%00x", std::string("\0x", 2)},
      {"%%41", "%A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.decoded);
  }
}

}  // namespace
}  // namespace td::base
