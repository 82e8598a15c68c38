// POST /ai-threads/resume and GET /ai-threads/history over real HTTP against this build's control
// server: the refusals of bad bodies, the answer's elapsed time and hints, the front-tab keeper,
// and the history of a workspace with two Codex databases and a Kimi index, filtered by tag.

#include "ai/history/history_routes.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/history/history_listing.h"
#include "ai/history/history.h"
#include "ai/history/resume.h"
#include "ai/sessions/claude_sessions.h"
#include "core/ai/thread_cache.h"
#include "base/dirs.h"
#include "control/dispatch_harness.h"
#include "fixture_home.h"
#include "support/fresh_session_caches.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "delivery_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The tags store's file, holding `tags` for the life of the object; removed after.
class TagsFile {
 public:
  explicit TagsFile(const json& tags) : path_(base::dirs_path("ai-threads-tags.json")) {
    std::ofstream(path_, std::ios::trunc) << tags.dump();
  }
  ~TagsFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TagsFile(const TagsFile&) = delete;
  TagsFile& operator=(const TagsFile&) = delete;

 private:
  std::filesystem::path path_;
};

class HistoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    install_history_routes(history_);
    td::test::fresh_history_report();
  }
  void TearDown() override { td::test::fresh_history_report(); }

  json post(const std::optional<std::string>& body) {
    const test::Reply reply = harness_.send("POST", "/ai-threads/resume", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");
    return answer;
  }
  json get(const std::string& target) {
    const test::Reply reply = harness_.send("GET", target);
    EXPECT_EQ(reply.status, 200) << reply.body;
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");
    return answer;
  }

  // The program's owners with their own waits, on the machine's clock.
  // The workspace's scripts run in a fixture home of the test's own.
  testing::FixtureHome home_;
  // What the roads type through: the fixture's own, on the machine's clock.
  // The delivery's own job table and thread cache.
  test::DeliveryStores machine_delivery_stores_;
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = machine_delivery_stores_.jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = machine_delivery_stores_.thread_cache, .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}};
  History history_{{.threads = threads_, .clock = base::system_clock(), .census = td::test::slot_census_run(), .scripts = home_.runner(), .refresh = td::test::slot_census_refresh()}};
  test::DispatchHarness harness_;
};

TEST_F(HistoryRoutes, BadBodiesAreRefusedBeforeAnythingRuns) {
  const json id_required = {{"error", "id required (from GET /ai-threads/history)"}, {"ok", false}};
  for (const std::optional<std::string>& body :
       {std::optional<std::string>("{}"), std::optional<std::string>(), std::optional<std::string>("not json"),
        std::optional<std::string>(R"({"id": 7})"), std::optional<std::string>(R"({"id": ""})"),
        std::optional<std::string>("[1]")}) {
    EXPECT_EQ(post(body), id_required) << body.value_or("(none)");
  }
  EXPECT_EQ(post(R"({"ai":"Claude","id":"x"})"), (json{{"error", "unknown ai 'Claude' (claude|codex|kimi)"}, {"ok", false}}));
  EXPECT_EQ(post(R"({"ai":"gemini","id":"x"})")["error"], "unknown ai 'gemini' (claude|codex|kimi)");
}

TEST_F(HistoryRoutes, ACodexIdNotOnDiskAnswersWithTimeAndHints) {
  // An empty workspace: no Codex database.
  const json answer = post(R"({"ai":"codex","id":"c-404"})");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "no codex conversation on disk with id c-404");
  EXPECT_TRUE(answer["elapsed_ms"].is_number_integer());
  EXPECT_EQ(answer["_hints"]["timeout"], std::string(kResumeTimeoutHint));
}

TEST_F(HistoryRoutes, FocusFalseRunsTheResumeUnderTheFrontTabKeeper) {
  // No editor extension answers here: the keeper runs only for focus:false, and says it had
  // nothing to restore to. The workspace is empty, so the resume finds no such conversation.
  EXPECT_FALSE(post(R"({"ai":"kimi","id":"k","focus":true})").contains("focus_restored"));
  const json kept = post(R"({"ai":"kimi","id":"k","focus":false})");
  EXPECT_EQ(kept["focus_restored"],
            (json{{"ok", false},
                  {"error", "the editor's tab list did not answer before the delivery, so there was nothing to restore "
                            "to"}}));
}

TEST_F(HistoryRoutes, HistoryListsTheWorkspacesThreadsNewestFirstAndFiltersByTag) {
  const std::string make = R"PY(
import os, sqlite3
os.makedirs(os.path.expanduser('~/.codex'), exist_ok=True)
for n, rows in ((5, [('old', 'Old five', 1800000000)]), (12, [('c-1', 'First', 1700000000), ('c-2', 'Second', 1700000500)])):
    c = sqlite3.connect(os.path.expanduser('~/.codex/state_%d.sqlite' % n))
    c.execute('create table threads (id text, title text, first_user_message text, updated_at integer, cwd text, archived integer)')
    for row in rows:
        c.execute("insert into threads values (?, ?, 'm', ?, '/w', 0)", row)
    c.commit()
)PY";
  ASSERT_TRUE(home_.run(python_heredoc_command(make)).has_value());
  home_.put(".kimi-code/sessions/k/state.json", R"({"lastPrompt":"Kimi asks","updatedAt":1700000250000})");
  home_.put(".kimi-code/sessions/unused/state.json", R"({"lastPrompt":""})");
  home_.put(".kimi-code/session_index.jsonl",
           json{{"sessionId", "k-1"}, {"sessionDir", (home_.home() / ".kimi-code/sessions/k").string()}}.dump() + "\n" +
               json{{"sessionId", "k-2"}, {"sessionDir", (home_.home() / ".kimi-code/sessions/unused").string()}}.dump() +
               "\n");
  // No Claude conversation on disk and no census cached; the tags as the store's file holds them
  // (an empty tag too, which no setter writes).
  td::test::fresh_disk_sessions();
  td::test::fresh_thread_cache();
  const TagsFile tags(json{{"codex:c-1", json::array({"x:y"})}, {"kimi:k-1", json::array({""})}});

  json listing = get("/ai-threads/history");
  std::vector<std::string> ids;
  for (const auto& row : listing["items"]) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c-2", "k-1", "c-1"}));
  EXPECT_EQ(listing["items"][0]["updated_ms"], 1700000500000LL);
  EXPECT_EQ(listing["open_excluded"], 0);
  EXPECT_FALSE(listing.contains("tag_filter"));

  for (const std::string query : {"tag=x%3Ay", "tag=x:y&other=1"}) {
    listing = get("/ai-threads/history?" + query);
    ASSERT_EQ(listing["items"].size(), 1u) << query;
    EXPECT_EQ(listing["items"][0]["id"], "c-1");
    EXPECT_EQ(listing["tag_filter"], "x:y");
  }
  // An empty tag keeps only the rows that carry an empty tag.
  listing = get("/ai-threads/history?tag=");
  ASSERT_EQ(listing["items"].size(), 1u);
  EXPECT_EQ(listing["items"][0]["id"], "k-1");
  EXPECT_EQ(listing["tag_filter"], "");
  EXPECT_EQ(listing["open_excluded"], 0);
}

}  // namespace
}  // namespace td::ai
