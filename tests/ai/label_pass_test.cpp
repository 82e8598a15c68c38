// The census's label phase over recorded rows: staged labels settled, then each row's tags, mention,
// repository link, watch figures, suggestion and queued issues from the stores. The roster script
// runs with python3 on a fixture home.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/label_pass.h"
#include "ai/fixture_home.h"
#include "ai/sessions/mention_roster.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_stores.h"
#include "core/ai/wiki_thread_stores.h"
#include "base/appdata_fixture.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "support/fresh_session_caches.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Drives the label phase of the thread census and checks the rows it returns, what it leaves
// staged, what it logs and what it stores. A test first fills the process-wide stores and the JSON
// files in the config directory, then hands rows to the fixture's pass(), which runs the coroutine
// to its end and returns the rows of its single group. One test covers how a staged label is
// attached, kept or dropped; the other covers which stored values reach a row. Ages come from
// backdating timestamps against the real clock, so nothing sleeps.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class LabelPass : public td::test::AppDataTest {
 protected:
  // The staged labels, wiki notes and mention roster belong to the process, not to the fixture, so
  // they are reset here and again in the destructor. Without both, a label staged by one test
  // could be settled in another's pass.
  LabelPass() {
    std::filesystem::create_directories(config());
    td::test::fresh_staged_labels();
    td::test::fresh_wiki_thread_stores();
    td::test::fresh_mention_roster();
  }
  ~LabelPass() override {
    td::test::fresh_staged_labels();
    td::test::fresh_wiki_thread_stores();
    td::test::fresh_mention_roster();
  }

  // The rows after the pass, in one group.
  json pass(json rows, ordered_json sessions = ordered_json::array()) {
    json groups = json::array({{{"group", 0}, {"threads", std::move(rows)}}});
    const ThreadStoreFiles files{config()};
    const SessionScriptRunner scripts = home_.runner();
    // The staged labels, the roster kept and the wiki side's notes are those the fixture makes
    // fresh and its setters fill.
    json out = boost::asio::co_spawn(base::task_executor(),
                                     ai_threads_label_pass({files, process_staged_labels(), scripts,
                                                            process_mention_roster(), process_wiki_thread_stores()},
                                                           std::move(groups), std::move(sessions),
                                                           base::system_clock().unix_ms()),
                                     boost::asio::use_future)
                   .get();
    return out.at(0).at("threads");
  }
  // An empty sid or res leaves the field out altogether, so such a row looks like a tab without a
  // conversation or resource. The tid is the same for every row; tests tell rows apart by sid and
  // position.
  static json row(const std::string& type, const std::string& sid, const std::string& res = "") {
    json r{{"type", type}, {"tid", "g0t0"}};
    if (!sid.empty()) r["sid"] = sid;
    if (!res.empty()) r["res"] = res;
    return r;
  }
  static std::vector<std::string> staged_keys() {
    std::vector<std::string> keys;
    for (const auto& label : staged_labels()) keys.push_back(label.key);
    return keys;
  }

  testing::FixtureHome home_;
};

TEST_F(LabelPass, StagedLabelsAttachOnlyToTheirOwnTabsNewConversation) {
  // Whole seconds, as the session scan gives a conversation's start.
  const std::uint64_t created = (now_ms() / 1000 - 2) * 1000;
  // Births are in seconds while the staging time is in milliseconds, hence the division. With
  // created at 1,700,000,003,000 these are 1,699,999,997 and 1,699,999,999: six seconds early must
  // wait and four may attach, so the tolerance lies between them.
  const std::uint64_t born_6s_before = created / 1000 - 6;
  const std::uint64_t born_4s_before = created / 1000 - 4;
  const struct {
    std::string name;
    StagedLabel label;
    json rows;
    ordered_json sessions;
    // The value {"ui"} builds a one-element array; json::array() expects an empty list, not a
    // missing field.
    json tags_shown;   // on the first row, this same census
    // True when the label has left the staging area, whether attached or dropped; the logged text
    // tells the two apart. An empty logged text skips the log check.
    bool settled;
    std::string logged;
  } cases[] = {
      {"attaches: its tags show in the same census",
       {"k", "claude", "Fix", {"ui"}, "res-1", created},
       json::array({row("claude", "S1", "res-1")}),
       ordered_json::array({{{"session_id", "S1"}, {"born", born_4s_before}}}),
       {"ui"}, true, "staged tag(s) [\"ui\"] attached to claude:S1 (its own tab)"},
      {"an older conversation (born 6 s before) waits",
       {"k", "claude", "Fix", {"ui"}, "res-1", created},
       json::array({row("claude", "S1", "res-1")}),
       ordered_json::array({{{"session_id", "S1"}, {"born", born_6s_before}}}),
       json::array(), false, ""},
      {"a closed tab is given up after 120 s",
       {"k", "claude", "Fix", {"ui"}, "res-gone", now_ms() - 121'000},
       json::array({row("claude", "S1", "res-1")}), ordered_json::array(),
       json::array(), true, "staged name 'Fix' / tags [\"ui\"] dropped: its tab is no longer open"},
      {"not while a tab of its kind has no resource yet",
       {"k", "claude", "Fix", {"ui"}, "res-gone", now_ms() - 121'000},
       json::array({row("claude", "S1", "res-1"), row("claude", "")}), ordered_json::array(),
       json::array(), false, ""},
      {"a terminal of its kind does not hold it back",
       {"k", "claude", "Fix", {"ui"}, "res-gone", now_ms() - 121'000},
       json::array({row("claude", "S1", "res-1"), json{{"type", "claude"}, {"tui", true}}}), ordered_json::array(),
       json::array(), true, "dropped: its tab is no longer open"},
      {"its tab now holds another AI",
       {"k", "claude", "Fix", {"ui"}, "res-1", created},
       json::array({row("codex", "C1", "res-1")}), ordered_json::array(),
       json::array(), true, "dropped: its tab now holds another AI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the key claude:S1, so tags stored by the first case would otherwise show up
    // on the rows of the later ones.
    std::filesystem::remove(config() / "ai-threads-tags.json");
    std::filesystem::remove(config() / "ai-threads-names.json");
    td::test::fresh_staged_labels();
    // Two cases expect the same "no longer open" wording, so a line left from the earlier one
    // would satisfy the later check.
    clear_log();
    staged_label_stage(c.label);
    const json rows = pass(c.rows, c.sessions);
    EXPECT_EQ(rows[0]["tags"], c.tags_shown);
    EXPECT_EQ(staged_keys().empty(), c.settled);
    if (!c.logged.empty()) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
  }
  // The attached name is stored under the thread key for the next census to show.
  staged_label_stage({"k", "claude", "Fix", {}, "res-1", created});
  pass(json::array({row("claude", "S1", "res-1")}),
       ordered_json::array({{{"session_id", "S1"}, {"born", born_4s_before}}}));
  // Exact equality works because the last case above drops its label: its start emptied the files
  // and it stores nothing, leaving only the name attached by this pass.
  EXPECT_EQ(ai_threads_names(), json({{"claude:S1", "Fix"}}));
}

TEST_F(LabelPass, EachRowGetsWhatTheStoresHoldForItsKey) {
  // Only S1 ends up with a mention: its entry is interactive and carries this test's own pid,
  // which is alive for as long as the test runs. The pid given for S3 is far above what Linux
  // hands out, so no process can have it.
  home_.put(".claude/daemon/roster.json",
            json::array({{{"sessionId", "S1"}, {"name", "Ada"}, {"kind", "interactive"}, {"pid", ::getpid()}},
                         {{"sessionId", "S2"}, {"name", "Bo"}, {"kind", "background"}},
                         {{"sessionId", "S3"}, {"name", "Cy"}, {"pid", 2'000'000'000}},
                         {{"sessionId", "C1"}, {"name", "Dee"}}})
                .dump());
  ASSERT_TRUE(ai_threads_tags_set("claude:S1", {"ui", "api"}, {}).written);
  ASSERT_TRUE(ai_threads_repo_link_set("claude:S1", "velk/linked").written);
  // S1 has a link as well as this suggestion, and the link wins: velk/hidden must not appear in
  // its row.
  ai_threads_repo_suggestion_set("claude:S1", "velk/hidden");
  ai_threads_watch_stats_set("claude:S1", {{"open", 3}});
  ai_threads_repo_suggestion_set("claude:S2", "velk/suggested");
  ai_threads_watch_stats_set("claude:S2", {{"open", 9}});  // no link: not shown
  ai_threads_issue_queue_set("claude:S1", {json{{"n", 1}}, json{{"n", 2}}});
  // An empty queue adds no issues_queued field to the row, whereas the two entries for S1 give a
  // count of 2.
  ai_threads_issue_queue_set("claude:S2", {});

  const json rows = pass(json::array({row("claude", "S1"), row("claude", "S2"), row("claude", "S3"),
                                      row("codex", "C1"), row("claude", ""), json("not a row")}));
  // Whole rows are compared, here and below, so a field that should have been left out fails the
  // test just as a wrong value does.
  EXPECT_EQ(rows[0], json({{"type", "claude"}, {"tid", "g0t0"}, {"sid", "S1"}, {"tags", {"ui", "api"}},
                           {"mention", "@Ada"}, {"wiki_repo", "velk/linked"}, {"wiki_watch", {{"open", 3}}},
                           {"issues_queued", 2}}));
  EXPECT_EQ(rows[1], json({{"type", "claude"}, {"tid", "g0t0"}, {"sid", "S2"}, {"tags", json::array()},
                           {"wiki_repo_suggestion", "velk/suggested"}}));
  EXPECT_EQ(rows[2], json({{"type", "claude"}, {"tid", "g0t0"}, {"sid", "S3"}, {"tags", json::array()}}));
  // The roster does name C1, yet a codex row gets no mention.
  EXPECT_EQ(rows[3], json({{"type", "codex"}, {"tid", "g0t0"}, {"sid", "C1"}, {"tags", json::array()}}));
  // Without a sid there is no key to look up, but the empty tags list is still added.
  EXPECT_EQ(rows[4], json({{"type", "claude"}, {"tid", "g0t0"}, {"tags", json::array()}}));
  // An entry that is not an object passes through unchanged and keeps its position.
  EXPECT_EQ(rows[5], "not a row");
}

}  // namespace
}  // namespace td::ai
