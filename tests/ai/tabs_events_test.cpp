// The tab stream's wire format: events cut at two line feeds, UTF-8 decoded across reads, the
// receive bound, one event's name and data, and the Codex warm-up notes.

#include "ai/mirror/tabs_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace td::ai {
namespace {

using nlohmann::json;
using Events = std::vector<std::string>;

TEST(TabsEventBuffer, OnlyTwoLineFeedsInARowEndAnEvent) {
  TabsEventBuffer buffer;
  // In "\r\n\r\n" a carriage return stands between the two line feeds, so no event ends there and
  // both records stay held as one tail.
  EXPECT_EQ(buffer.push("event: a\r\ndata: {}\r\n\r\nevent: b\r\ndata: {}\r\n"), Events{});
  // This line feed follows the one already held, so the cut falls here. It drops the two line
  // feeds and keeps the carriage return before them, leaving that to the parser.
  EXPECT_EQ(buffer.push("\n"), Events{"event: a\r\ndata: {}\r\n\r\nevent: b\r\ndata: {}\r"});
  // One read can end several events. A comment block comes out like an event, because the buffer
  // cuts text without judging it.
  EXPECT_EQ(buffer.push("event: c\ndata: 1\n\nevent: d\n\n: comment\n\nevent: e"),
            (Events{"event: c\ndata: 1", "event: d", ": comment"}));
  EXPECT_EQ(buffer.size(), 8u);  // the unfinished tail only
}

TEST(TabsEventBuffer, ACharacterCutBetweenReadsArrivesWhole) {
  const std::string euro = "\xE2\x82\xAC";
  TabsEventBuffer buffer;
  EXPECT_EQ(buffer.push("data: \xE2"), Events{});
  EXPECT_EQ(buffer.push("\x82"), Events{});
  // The three bytes of the euro sign came in three reads. Replacing an incomplete character at the
  // end of a read would have spoiled it.
  EXPECT_EQ(buffer.push("\xAC\n\n"), Events{"data: " + euro});
  // Bytes that are no UTF-8 at all become one replacement character each run.
  EXPECT_EQ(buffer.push("a\xFF" "b\xE2\x28\n\n"), Events{"a\xEF\xBF\xBD" "b\xEF\xBF\xBD("});
}

TEST(TabsEventBuffer, ATailPastTheBoundIsAnErrorAndEmptiesTheBuffer) {
  TabsEventBuffer buffer(16);
  // 28 bytes are pushed, but the bound is checked on what stays after the cut: 12 go with the
  // event and 16 remain.
  EXPECT_EQ(buffer.push("0123456789\n\n0123456789abcdef"), Events{"0123456789"});  // 16 held: at the bound
  const auto over = buffer.push("g");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "17 bytes without the empty line that ends an event (limit 16)");
  EXPECT_EQ(buffer.size(), 0u);
  // The error has dropped the held bytes, so the same buffer starts afresh and "x" arrives without
  // remains of the old tail.
  EXPECT_EQ(buffer.push("x\n\n"), Events{"x"});
  EXPECT_EQ(TabsEventBuffer::kDefaultLimit, 8u * 1024 * 1024);
}

TEST(TabsEventParse, NameAndDataFollowTheLineRules) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, json>> event;
  };
  // In the second case the later name "b" replaces "a", id and retry are ignored, and the two data
  // lines join into one JSON text, [1,2].
  const Case cases[] = {
      {"event:  census \ndata: {\"tabs\":[]}", std::pair{"census", json{{"tabs", json::array()}}}},
      {"event: a\r\nevent: b\r\nid: 7\r\nretry: 10\r\ndata:\t[1,\r\ndata: 2]\r", std::pair{"b", json{1, 2}}},
      {"data: {}", std::nullopt},
      {"event:   \ndata: {}", std::nullopt},
      {"event: census\ndata: {not json", std::nullopt},
      {"event: census", std::nullopt},  // no data is no JSON
  };
  for (const auto& c : cases) {
    const auto got = parse_tabs_event(c.text);
    ASSERT_EQ(got.has_value(), c.event.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->name, c.event->first);
      EXPECT_EQ(got->data, c.event->second);
    }
  }
}

TEST(CodexWarmNote, PhaseAndDurationPickTheText) {
  // Ten entries, eight of them strings. The note skips the number and the null and stops after six
  // names, so g and h are missing.
  const json eight = json::array({"a", 1, "b", "c", "d", nullptr, "e", "f", "g", "h"});
  EXPECT_EQ(codex_warm_note({{"phase", "start"}, {"count", 8}, {"tabs", eight}}),
            "velk-vscode is warming 8 background Codex tab(s) after the editor reload, 1.5 s each, so Codex's renderer "
            "deadline does not toast: a, b, c, d, e, f");
  EXPECT_EQ(codex_warm_note({{"phase", "done"}, {"count", 2}, {"ms", 4000}}),
            "velk-vscode warmed 2 background Codex tab(s) in 4 s (each shown 1.5 s so Codex's renderer answers); the "
            "original tab is back in front");
  // 4600 ms reads as 5 s, so the duration is rounded and not cut down to 4.
  EXPECT_NE(codex_warm_note({{"phase", "done"}, {"count", 2}, {"ms", 4600}}).find(" tab(s) in 5 s "),
            std::string::npos);
  // A duration of 0 picks a wording without seconds.
  EXPECT_EQ(codex_warm_note({{"phase", "done"}, {"count", 3}, {"ms", 0}}),
            "velk-vscode finished warming 3 Codex tab(s); the original tab is back in front");
}

}  // namespace
}  // namespace td::ai
