/*
 * Checks the text debug_form gives for strings, numbers, optionals, results and lists. Strings
 * come out quoted and escaped, and containers apply the same form to what they hold, so nested
 * values keep their quotes and escapes at any depth tested here. The expected texts are mostly raw
 * literals, in which a backslash stands for itself.
 */
#include "base/debug_form.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace td::base {
namespace {

TEST(DebugForm, QuotesTextsWithEachEscape) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {"a\"b", R"("a\"b")"},
      {"c\\d", R"("c\\d")"},
      {"l1\nl2", R"("l1\nl2")"},
      {"cr\r", R"("cr\r")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0", 4), R"("nul\u{0}")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                     // C1 control
      {"\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},    // printable non-ASCII stays as it is
      {"C:\\Users\\\"x\"", R"("C:\\Users\\\"x\"")"},
  };
  for (const auto& c : cases) {
    // The trace prints the text in escaped form, so control bytes don't reach the terminal raw.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(debug_form(c.text), c.shown);
    EXPECT_EQ(debug_form(std::string_view(c.text)), c.shown);
  }
  EXPECT_EQ(debug_form("literal"), R"("literal")");
  // A null pointer is shown as an empty text, the same as "".
  EXPECT_EQ(debug_form(static_cast<const char*>(nullptr)), R"("")");
  EXPECT_EQ(debug_form(std::filesystem::path("/tmp/a \"b\"/c")), R"("/tmp/a \"b\"/c")");
}

TEST(DebugForm, OptionsResultsAndListsNest) {
  using Result = std::expected<std::string, std::string>;
  const std::vector<std::string> args = {"-d", "Velk-Workspace"};
  const std::vector<std::optional<int>> codes = {1, std::nullopt};

  EXPECT_EQ(debug_form(std::optional<int>(0)), "Some(0)");
  EXPECT_EQ(debug_form(std::optional<std::int32_t>(-1)), "Some(-1)");
  EXPECT_EQ(debug_form(std::optional<int>()), "None");
  EXPECT_EQ(debug_form(std::optional<std::string>("nat")), R"(Some("nat"))");
  EXPECT_EQ(debug_form(Result(R"({"ok":true})")), R"(Ok("{\"ok\":true}"))");
  EXPECT_EQ(debug_form(Result(std::unexpected("no\nway"))), R"(Err("no\nway"))");
  EXPECT_EQ(debug_form(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_form(args), R"(["-d", "Velk-Workspace"])");
  // A span is shown like a vector, from its own first element: here the second argument.
  EXPECT_EQ(debug_form(std::span(args).subspan(1)), R"(["Velk-Workspace"])");
  EXPECT_EQ(debug_form(std::vector<std::string>{"a\"b\\c", "l1\nl2\tx\r", std::string("\x1b\x7f\0", 3), "\xc2\x85", "é"}),
            R"(["a\"b\\c", "l1\nl2\tx\r", "\u{1b}\u{7f}\u{0}", "\u{85}", "é"])");
  EXPECT_EQ(debug_form(codes), "[Some(1), None]");
  EXPECT_EQ(debug_form(std::optional<std::vector<std::string>>(args)), R"(Some(["-d", "Velk-Workspace"]))");
  EXPECT_EQ(debug_form(std::expected<std::optional<int>, std::string>(std::optional<int>(7))), "Ok(Some(7))");
  // An empty inner list keeps its place as [].
  EXPECT_EQ(debug_form(std::vector<std::vector<std::string>>{{"a"}, {}, {"b\t", "c"}}), R"([["a"], [], ["b\t", "c"]])");
  EXPECT_EQ(debug_form(true), "true");
  // The largest 64-bit value would print as -1 if it passed through a signed type.
  EXPECT_EQ(debug_form(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

}  // namespace
}  // namespace td::base
