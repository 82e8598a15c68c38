// The tab mirror's queries over the stored census, the snapshot the DOM-event intake takes, and
// the tab change log with its tab_opened events.

#include "ai/mirror/mirror_tabs.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "shell/temp_dir.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;

// Members of extra are merged last, so they replace a kind or label of the same name; extra must
// be an object.
json tab(std::string kind, std::string label, json extra = json::object()) {
  json t = {{"kind", std::move(kind)}, {"label", std::move(label)}};
  t.update(extra);
  return t;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class MirrorTabsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // The mirror queries take no store argument and read state shared by the process, so it is
  // cleared on both sides of a test. The first test depends on this: it expects that no census was
  // ever stored.
  static void reset() {
    td::test::fresh_shared_stores();
    td::test::fresh_claude_sessions();
    td::test::fresh_thread_cache();
  }
  // Reads the whole log so far, not just the last call's lines. The tests therefore give each log
  // call its own reason, such as "r1" or "same", and search for it in parentheses.
  std::string log_text() const { return testing_support::read_text(dir_.path() / "test.log"); }

  // Must stay declared before log_, whose initializer uses its path; members are built in
  // declaration order.
  testing_support::TempDir dir_;
  testing_support::ScopedEnv log_{"TD_LOG_PATH", (dir_.path() / "test.log").string()};
  TabChangeLog changes_;
  // The ring the change log queues its opened tabs in: this test's own.
  ThreadCacheStores ring_;
};

TEST_F(MirrorTabsTest, QueriesAnswerNothingBeforeTheFirstCensusAndMatchKindsExactly) {
  EXPECT_EQ(ai_tabs_mirror_kind_tabs("codex"), std::nullopt);
  EXPECT_EQ(ai_tabs_mirror_claude_count(), std::nullopt);

  // A stored value that is no array still counts as a census: the answers change from nullopt,
  // nothing known yet, to an empty list and a count of 0.
  set_ai_tabs_mirror(json{{"not", "an array"}}, base::system_clock().now());
  EXPECT_EQ(ai_tabs_mirror_kind_tabs("codex"), std::vector<json>{});
  EXPECT_EQ(ai_tabs_mirror_claude_count(), 0u);

  const json a = tab("claude", "A"), b = tab("codex", "B"), c = tab("claude", "C", {{"tabIndex", 2}});
  // The number 7 and the tab whose kind is a number are passed over without an error, and "Claude"
  // does not match "claude". That leaves a and c, returned whole and in census order.
  set_ai_tabs_mirror(json::array({a, tab("Claude", "upper case"), b, 7, c, {{"kind", 1}}}), base::system_clock().now());
  EXPECT_EQ(ai_tabs_mirror_kind_tabs("claude"), (std::vector<json>{a, c}));
  EXPECT_EQ(ai_tabs_mirror_kind_tabs("codex"), std::vector<json>{b});
  EXPECT_EQ(ai_tabs_mirror_claude_count(), 2u);
}

TEST_F(MirrorTabsTest, SnapshotGroupsTabsInGroupOrder) {
  // The label is cut after 80 characters, not bytes: 79 x's and the two-byte é make 81 bytes, and
  // the 20 y's go. A cut at 80 bytes would split the é and leave invalid UTF-8.
  const std::string long_label = std::string(79, 'x') + "\xC3\xA9" + std::string(20, 'y');  // é is the 80th
  const json tabs = json::array({
      tab("codex", "second group", {{"groupIndex", 1}, {"tabIndex", 4}, {"isActiveGroup", false}}),
      tab("claude", long_label, {{"active", true}}),  // no groupIndex: group 0, i 0
      {{"label", 5}, {"active", "true"}, {"groupIndex", -1}},  // bad members take the defaults
      tab("kimi", "focus later", {{"groupIndex", 1}, {"isActiveGroup", true}, {"tabIndex", "1"}}),
  });
  // Tabs keep census order within a group, so i 4 comes before i 1. A missing or non-number
  // tabIndex becomes the tab's place in its group: the unlabelled tab and "focus later" are both
  // second in theirs and get 1. One tab with isActiveGroup true is enough to make group 1 focused,
  // although its first tab says false.
  const json expected = json::parse(R"([
    {"group": 0, "focused": false, "tabs": [
      {"i": 0, "label": ")" + std::string(79, 'x') + "\xC3\xA9" + R"(", "active": true, "kind": "claude"},
      {"i": 1, "label": "", "active": false, "kind": null}]},
    {"group": 1, "focused": true, "tabs": [
      {"i": 4, "label": "second group", "active": false, "kind": "codex"},
      {"i": 1, "label": "focus later", "active": false, "kind": "kimi"}]}
  ])");
  EXPECT_EQ(ai_tabs_mirror_to_snapshot(tabs), expected);
  EXPECT_EQ(ai_tabs_mirror_to_snapshot(json{{"tabs", 1}}), json::array());
}

TEST_F(MirrorTabsTest, EntriesTakeTypeOverKindAndLabelOverTitle) {
  struct Case {
    json tab;
    std::vector<std::string> entries;
  };
  // A member that is present wins even when its value is unusable: type 3 yields no entry although
  // kind is "claude", and a null label gives "?" instead of falling back to the title.
  const Case cases[] = {
      {tab("claude", "Fix tests"), {"claude: Fix tests"}},
      {{{"type", "file"}, {"kind", "claude"}, {"label", "x"}}, {}},
      {{{"type", 3}, {"kind", "claude"}, {"label", "x"}}, {}},
      {{{"kind", "codex"}, {"title", "From title"}}, {"codex: From title"}},
      {{{"kind", "codex"}, {"label", nullptr}, {"title", "ignored"}}, {"codex: ?"}},
      {{{"kind", "terminal"}}, {"terminal: ?"}},
      {tab("other", "x"), {}},
      {tab("text", "x"), {}},
      {tab("", "x"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tab_change_entries(json::array({c.tab})), c.entries) << c.tab.dump();
  EXPECT_EQ(tab_change_entries(json::array({tab("claude", "Same"), tab("claude", "Same")})),
            std::vector<std::string>{"claude: Same"});
  EXPECT_EQ(tab_change_entries(json::object()), std::vector<std::string>{});
}

TEST_F(MirrorTabsTest, ChangeLogNamesWhatOpenedAndClosedAndQueuesOpenedTabs) {
  // The first call has nothing to compare with, so it writes a count line instead of opened or
  // closed lines. The file tab is no AI tab, hence 0 and an empty list.
  changes_.log(base::system_clock(), ring_, json::array({tab("file", "main.cpp")}), "connect");
  EXPECT_NE(log_text().find("[tabs] 0 AI tab(s) open (connect): \n"), std::string::npos) << log_text();

  // Two equal tabs make one entry, so A is named once here and queued once.
  changes_.log(base::system_clock(), ring_, json::array({tab("claude", "A"), tab("claude", "A")}), "r1");
  EXPECT_NE(log_text().find("[tabs] opened (r1): claude: A\n"), std::string::npos) << log_text();

  // Closing one of two equal tabs changes no entry.
  changes_.log(base::system_clock(), ring_, json::array({tab("claude", "A")}), "same");
  EXPECT_EQ(log_text().find("(same)"), std::string::npos);

  // Entries are listed in text order, not tab order: antigravity comes first although its tab is
  // last.
  changes_.log(base::system_clock(), ring_, json::array({tab("codex", "B"), tab("kimi", "K"), tab("antigravity", "G")}), "r2");
  EXPECT_NE(log_text().find("[tabs] closed (r2): claude: A\n"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("[tabs] opened (r2): antigravity: G | codex: B | kimi: K\n"), std::string::npos)
      << log_text();

  const auto events = ai_threads_dom_events(ring_);
  // One event from r1 and three from r2; the closing of A queued none.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["label"], "claude: A");
  EXPECT_EQ(events[1]["label"], "antigravity: G");
  EXPECT_EQ(events[3]["label"], "kimi: K");
  for (const auto& e : events) {
    EXPECT_EQ(e["event"], "tab_opened");
    EXPECT_EQ(e["via"], "velk-vscode tab mirror");
    EXPECT_TRUE(e["received_ms"].is_number_unsigned());
  }
  // Tabs opened by the same log call share one receive time.
  EXPECT_EQ(events[1]["received_ms"], events[3]["received_ms"]);

  // A census without tabs closes everything.
  changes_.log(base::system_clock(), ring_, json(nullptr), "gone");
  EXPECT_NE(log_text().find("[tabs] closed (gone): antigravity: G | codex: B | kimi: K\n"), std::string::npos);
  // The count line belongs to the first call alone; later calls, even the one that closes
  // everything, do not repeat it.
  EXPECT_EQ(count(log_text(), "AI tab(s) open"), 1u);
}

TEST_F(MirrorTabsTest, TheRingKeepsTheNewestHundredEvents) {
  // An empty first census gives the next call something to compare with, so all 101 tabs count as
  // opened.
  changes_.log(base::system_clock(), ring_, json::array(), "start");
  json tabs = json::array();
  for (int i = 0; i < 101; ++i) tabs.push_back(tab("claude", "t" + std::to_string(i)));
  changes_.log(base::system_clock(), ring_, tabs, "many");
  const auto events = ai_threads_dom_events(ring_);
  ASSERT_EQ(events.size(), 100u);
  // Set order: "t0" < "t1" < "t10" < "t100" ...; the first of the 101 went.
  EXPECT_EQ(events.front()["label"], "claude: t1");
  // In text order "t99" comes after "t100", so it is the newest event although t100 was added to
  // the array last.
  EXPECT_EQ(events.back()["label"], "claude: t99");
}

}  // namespace
}  // namespace td::ai
