/*
 * Feeds literal inputs to the request readers and compares the results, working up from raw query
 * strings through numbers and header text to whole JSON documents. A reader that cannot use its
 * input generally answers std::nullopt, but undecodable percent escapes give an empty string and a
 * value that is not an array gives an empty list. The tests share no state, so each can run alone
 * and in either order.
 */
#include <gtest/gtest.h>

#include "control/request_readers.h"

namespace {

namespace readers = td::control::readers;
using nlohmann::json;

// Keys carry their own "=", and must match from the start of a pair: neither "urlx=1" nor "xurl=2"
// answers "url=". The first duplicate wins, and the value runs to the next "&", so "q=a=b" gives
// "a=b" with its escapes untouched.
TEST(Readers, QueryLookup) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"a=1&url=", "url=", ""},
      {"urlx=1&xurl=2", "url=", std::nullopt},
      {"url=first&url=second", "url=", "first"},
      {"label=a%20b", "label=", "a%20b"},
      {"", "q=", std::nullopt},
      {"q=", "q=", ""},
      {"x=1&q=a=b", "q=", "a=b"},
      {"Q=1", "q=", std::nullopt},
  };
  for (const Case& c : cases) {
    // Copying the result into an optional string compares contents and keeps a present but empty
    // value ("q=") apart from an absent key.
    auto got = readers::query_value(c.query, c.key);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.value) << c.query << " " << c.key;
  }
  EXPECT_EQ(readers::query_url("x=1&url=a%2Fb+c"), "a/b+c");
  // %FF decodes to a single byte that is not valid UTF-8, so the label is present but empty.
  EXPECT_EQ(readers::query_label("label=%FF"), "");
  EXPECT_EQ(readers::query_since("since=0012"), 12u);
  EXPECT_EQ(readers::query_port("port=65535"), 65535);
  EXPECT_EQ(readers::query_port("port=65536"), std::nullopt);
  EXPECT_EQ(readers::query_offset("offset="), std::nullopt);
}

TEST(Readers, PercentDecoding) {
  EXPECT_EQ(readers::percent_decoded("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(readers::percent_decoded("%FF"), "");
  // Malformed escapes stay as written: "zz" is not hexadecimal and "%4" lacks its second digit.
  EXPECT_EQ(readers::percent_decoded("%zz%4"), "%zz%4");
  EXPECT_EQ(readers::percent_decoded("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(readers::percent_decoded(std::nullopt), std::nullopt);
}

TEST(Readers, CountsAndPorts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0012", 12}, {"+7", 7}, {"-1", std::nullopt}, {"5s", std::nullopt}, {" 5", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  // The largest 64-bit value is accepted, and one more gives std::nullopt instead of wrapping to
  // 0.
  for (const Case& c : cases) EXPECT_EQ(readers::count(std::string_view(c.text)), c.value) << c.text;
  EXPECT_EQ(readers::port(std::string_view("0")), 0);
  EXPECT_EQ(readers::port(std::string_view("65536")), std::nullopt);
}

TEST(Readers, JsonNumberMembers) {
  // The parser stores 3.0 and 1e2 as floating point, so whole_number refuses both although they
  // are integral. It also refuses "big", which lies above the signed 64-bit maximum.
  json doc = json::parse(R"({"i":3,"f":3.0,"e":1e2,"neg":-4,"big":18446744073709551615,"s":"3"})");
  auto m = [&](const char* name) { return readers::member(doc, name); };
  EXPECT_EQ(readers::whole_number(m("i")), 3);
  EXPECT_EQ(readers::whole_number(m("f")), std::nullopt);
  EXPECT_EQ(readers::floating(m("f")), 3.0);
  EXPECT_EQ(readers::whole_number(m("e")), std::nullopt);
  EXPECT_EQ(readers::whole_number(m("neg")), -4);
  EXPECT_EQ(readers::whole_number(m("big")), std::nullopt);
  EXPECT_EQ(readers::whole_number(m("s")), std::nullopt);
  EXPECT_EQ(readers::floating(m("s")), std::nullopt);
  EXPECT_EQ(readers::floating(m("i")), 3.0);
  EXPECT_EQ(readers::whole_number(m("missing")), std::nullopt);
}

TEST(Readers, HeaderAndTextReaders) {
  EXPECT_EQ(readers::header_text(std::string_view("deny\t")), "deny\t");
  EXPECT_EQ(readers::header_text(std::string_view("caf\xC3\xA9")), std::nullopt);
  // The leading no-break space (C2 A0) counts as white space; the space between x and y stays.
  EXPECT_EQ(readers::trimmed(std::string_view("\xC2\xA0 x y\r\n\t")), "x y");
  EXPECT_EQ(readers::owned(std::string_view("a")), "a");
  EXPECT_EQ(readers::owned(std::nullopt), std::nullopt);
}

TEST(Readers, JsonTexts) {
  EXPECT_EQ(readers::json_of_text(std::string_view("{\"a\":1}")), json({{"a", 1}}));
  EXPECT_EQ(readers::json_of_text(std::string_view("{")), std::nullopt);
  // A leading byte order mark is refused here, while json_of_file_text below skips it.
  EXPECT_EQ(readers::json_of_text(std::string_view("\xEF\xBB\xBF[1]")), std::nullopt);
  EXPECT_EQ(readers::json_of_file_text(std::string_view("\xEF\xBB\xBF[1]")), json::array({1}));
  EXPECT_EQ(readers::json_of_last_line(std::string_view("log line\n{\"ok\":true}\r\n\n\n")), json({{"ok", true}}));
  // Blank lines at the end are passed over, but a last line that is not JSON ends the search, even
  // with valid JSON above it.
  EXPECT_EQ(readers::json_of_last_line(std::string_view("{\"ok\":true}\nnot json")), std::nullopt);
  EXPECT_EQ(readers::strings_of_array(json::parse(R"(["a",1,null,"b",["c"]])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(readers::strings_of_array(json::object()).empty());
}

}  // namespace
