// The DOM-event intake on hand-moved clocks, its censuses run by the census refresh's source:
// staleness, numbering and the ring, the patches of the cached tree, the census it starts
// (immediate or after its settle, debounced), the busy mark and the drafts.

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "ai/mirror/dom_intake.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "support/own_process.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kNow = 1'800'000'000'000;

// The censuses the intake started, as the census refresh's source saw them run: how many ran, and
// the settles they waited out first, in the order they waited (an immediate one waits none).
struct Censuses {
  int runs = 0;
  std::vector<std::chrono::milliseconds> settles;
  bool operator==(const Censuses&) const = default;
};
void PrintTo(const Censuses& c, std::ostream* out) {
  *out << "{runs " << c.runs << ", settles";
  for (const auto& settle : c.settles) *out << " " << settle.count() << "ms";
  *out << "}";
}

class DomIntakeTest : public ::testing::Test {
 protected:
  DomIntakeTest() {
    ::td::test::test_dir();
    td::test::fresh_thread_cache();
    td::test::fresh_thread_activity();
  }
  ~DomIntakeTest() override {
    base::wait_for_spawned_tasks(10s);
    td::test::fresh_thread_cache();
  }

  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(state_->mutex);
    state_->steady += by;
    state_->wall += static_cast<std::uint64_t>(by.count());
  }
  // Once every census task started so far has ended.
  Censuses censuses() const {
    EXPECT_TRUE(base::wait_for_spawned_tasks(10s));
    std::lock_guard lock(state_->mutex);
    return state_->censuses;
  }
  static json event(const std::string& name, json members = json::object()) {
    members["event"] = name;
    return members;
  }
  json tree_now() const { return ai_threads_cache_get(td::ai::process_thread_cache(), 1h, clock_).value_or(json()); }

  struct State {
    std::mutex mutex;
    std::chrono::steady_clock::time_point steady{std::chrono::hours(100)};
    std::uint64_t wall = kNow;
    Censuses censuses;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // The intake's clock: the times the test holds; a wait is a settle, recorded, that passes at once.
  class StateClock final : public base::Clock {
   public:
    explicit StateClock(std::shared_ptr<State> state) : state_(std::move(state)) {}
    base::TimePoint now() const override {
      std::lock_guard lock(state_->mutex);
      return state_->steady;
    }
    base::WallTime wall_now() const override {
      std::lock_guard lock(state_->mutex);
      return base::WallTime(std::chrono::milliseconds(state_->wall));
    }
    boost::asio::awaitable<void> sleep_for(base::Duration span) override {
      settled(span);
      co_return;
    }
    bool block_for(base::Duration span, std::stop_token) override {
      settled(span);
      return true;
    }

   private:
    void settled(base::Duration span) const {
      std::lock_guard lock(state_->mutex);
      state_->censuses.settles.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(span));
    }
    std::shared_ptr<State> state_;
  };
  StateClock clock_{state_};
  // The census answers that it could not run, so the cached tree stays the test's own.
  DomIntake intake_{{.clock = clock_, .cache = td::ai::process_thread_cache(),
                     .refresh = CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = [s = state_]() -> boost::asio::awaitable<json> {
                       {
                         std::lock_guard lock(s->mutex);
                         ++s->censuses.runs;
                       }
                       co_return json{{"ok", false}, {"error", "not in this test"}};
                     },
                                                    .census_with_intent = {}}}};
};

// The census's gate and the tree's sequence are the process's, and a case that waits until every
// task it started has ended waits on every task of the process, an earlier case's too: such a
// case runs in a process of its own.
TEST_F(DomIntakeTest, StaleEventsAreDroppedAndTheRestNumberedIntoTheRing) {
  if (!td::test::own_process()) return;
  intake_.ingest(event("tab_foreground", {{"label", "Stale"}, {"ts", kNow - 30'001}}));
  EXPECT_TRUE(ai_threads_dom_events(td::ai::process_thread_cache()).empty());
  EXPECT_EQ(censuses(), Censuses{});

  intake_.ingest(event("tab_foreground", {{"label", "Edge tab"}, {"ts", kNow - 30'000}}));
  intake_.ingest(event("composer_focus", {{"webview_id", "wv-9"}}));  // no ts: never stale
  intake_.ingest(event("tab_opened", {{"label", "Future"}, {"ts", kNow + 60'000}}));
  intake_.ingest(json());  // not an object: "?", kept as it is
  intake_.ingest(event("tab_opened", {{"label", 5}, {"webview_id", 7}}));  // wrong types: missing

  const auto ring = ai_threads_dom_events(td::ai::process_thread_cache());
  ASSERT_EQ(ring.size(), 5u);
  EXPECT_EQ(ring[0], json({{"event", "tab_foreground"},
                           {"label", "Edge tab"},
                           {"ts", kNow - 30'000},
                           {"seq", 1},
                           {"received_ms", kNow}}));
  EXPECT_EQ(ring[1]["seq"], 2);
  EXPECT_TRUE(ring[3].is_null());
  EXPECT_EQ(ring[4]["seq"], 5);
  EXPECT_TRUE(::td::test::wait_for_log("[ai-threads] dom event #1: tab_foreground Edge tab"));
  EXPECT_TRUE(::td::test::wait_for_log("[ai-threads] dom event #2: composer_focus wv-9"));
  EXPECT_TRUE(::td::test::wait_for_log("[ai-threads] dom event #4: ? "));

  // The hundred-and-first event pushes out the first.
  for (int i = 0; i < 96; ++i) intake_.ingest(event("composer_focus"));
  EXPECT_EQ(ai_threads_dom_events(td::ai::process_thread_cache()).size(), 100u);
  EXPECT_EQ(ai_threads_dom_events(td::ai::process_thread_cache()).front()["seq"], 2);
  EXPECT_EQ(ai_threads_dom_events(td::ai::process_thread_cache()).back()["seq"], 101);
}

TEST_F(DomIntakeTest, StructuralEventsStartACensusAtOnceOthersAtMostOncePer900Ms) {
  if (!td::test::own_process()) return;
  intake_.ingest(event("composer_focus"));
  advance(500ms);
  intake_.ingest(event("composer_focus"));
  EXPECT_EQ(censuses(), (Censuses{1, {400ms}}));
  advance(400ms);  // 900 ms after the first: still inside the interval
  intake_.ingest(event("prompt_submitted"));
  EXPECT_EQ(censuses().runs, 1);
  advance(1ms);
  intake_.ingest(event("something_else"));
  EXPECT_EQ(censuses(), (Censuses{2, {400ms, 400ms}}));

  intake_.ingest(event("tab_closed", {{"label", "A"}}));
  advance(10ms);
  intake_.ingest(event("tab_opened", {{"label", "B"}}));
  EXPECT_EQ(censuses(), (Censuses{4, {400ms, 400ms}}));  // the two structural ones waited none
  // Drafts start nothing and take no number.
  intake_.ingest(event("composer_draft", {{"webview_id", "wv-none"}, {"draft", ""}}));
  EXPECT_EQ(censuses().runs, 4);
  EXPECT_EQ(ai_threads_dom_events(td::ai::process_thread_cache()).back()["seq"], 6);
}

// Two groups: g0 holds two "Claude" rows (one renamed twice over), g1 a Codex row.
json two_groups() {
  return {{"ok", true},
          {"unclassified", json::array({{{"label", "x"}}})},
          {"groups",
           {{{"group", 0},
             {"focused", true},
             {"other_tabs", 2},
             {"threads",
              {{{"tid", "g0t0"}, {"label", "Claude"}, {"active", true}, {"sid", "s-a"}},
               {{"tid", "g0t1"}, {"label", "Claude"}, {"label_full", "Claude full"}, {"active", false}, {"sid", "s-b"}},
               {{"tid", "g0t1"}, {"label", "Claude"}, {"label_full", "Dup"}}}}},
            {{"group", 1},
             {"focused", false},
             {"threads",
              {{{"tid", "g1t0"}, {"label", "Codex"}, {"active", false}},
               {{"tid", "g1t2"}, {"label", "Kimi"}, {"active", true}}}}}}}};
}

TEST_F(DomIntakeTest, ClosingRenamingAndFocusPatchTheCachedTree) {
  ai_threads_cache_put(td::ai::process_thread_cache(), two_groups(), clock_);
  const auto seq = ai_threads_tree_seq(process_thread_cache());

  intake_.ingest(event("tab_closed", {{"label", "Claude"}}));
  json tree = tree_now();
  ASSERT_EQ(tree["groups"][0]["threads"].size(), 2u);  // of three "Claude" rows only the first went
  EXPECT_EQ(tree["groups"][0]["threads"][0]["sid"], "s-b");
  EXPECT_GT(ai_threads_tree_seq(process_thread_cache()), seq);

  intake_.ingest(event("tab_renamed", {{"tid", "g0t1"}, {"label", "Fix tests"}}));
  tree = tree_now();
  EXPECT_EQ(tree["groups"][0]["threads"][0], json({{"tid", "g0t1"}, {"label", "Fix tests"}, {"active", false}, {"sid", "s-b"}}));
  EXPECT_EQ(tree["groups"][0]["threads"][1], json({{"tid", "g0t1"}, {"label", "Fix tests"}}));

  intake_.ingest(event("tab_foreground", {{"group", 1}, {"tab", 2}, {"label", "Kimi"}}));
  tree = tree_now();
  EXPECT_EQ(tree["groups"][0]["focused"], false);
  EXPECT_EQ(tree["groups"][1]["focused"], true);
  for (const auto& row : tree["groups"][0]["threads"]) EXPECT_EQ(row["foreground"], false);
  EXPECT_EQ(tree["groups"][1]["threads"][0]["active"], false);
  EXPECT_EQ(tree["groups"][1]["threads"][0]["foreground"], false);
  EXPECT_EQ(tree["groups"][1]["threads"][1]["active"], true);
  EXPECT_EQ(tree["groups"][1]["threads"][1]["foreground"], true);

  // A focused group without a tab (a negative one is none) leaves the active flags alone.
  intake_.ingest(event("group_focused", {{"group", 0}, {"tab", -1}}));
  tree = tree_now();
  EXPECT_EQ(tree["groups"][0]["focused"], true);
  EXPECT_EQ(tree["groups"][1]["threads"][1]["active"], true);
  EXPECT_EQ(tree["groups"][1]["threads"][1]["foreground"], false);
  EXPECT_EQ(tree["unclassified"], json::array({{{"label", "x"}}}));
}

TEST_F(DomIntakeTest, SnapshotsMoveRowsByTitleAndAskACensusForTabsWithoutOne) {
  if (!td::test::own_process()) return;
  intake_.ingest(
      event("tabs_snapshot", {{"groups", {{{"group", 0}, {"tabs", {{{"i", 0}, {"label", "A"}}}}}}}}));
  EXPECT_EQ(censuses(), Censuses{});  // no tree cached: nothing to rebuild, nothing to ask

  ai_threads_cache_put(td::ai::process_thread_cache(), {{"ok", true},
                        {"groups",
                         {{{"group", 0},
                           {"focused", true},
                           {"other_tabs", 3},
                           {"threads",
                            {{{"tid", "g0t0"}, {"label", "New chat"}, {"sid", "s-1"}},
                             {{"tid", "g0t1"}, {"label", "New chat"}, {"sid", "s-2"}},
                             {{"tid", "g0t3"}, {"label", "Refactor"}, {"ai_title", "Refactor parser"}, {"sid", "s-3"}}}}}}}}, clock_);
  // The Refactor tab moved from 3 to 1; the two "New chat" tabs kept their places, one of them at 2.
  const json moved = {{{"group", 0},
                       {"focused", true},
                       {"tabs",
                        {{{"i", 0}, {"label", "New chat"}, {"active", false}},
                         {{"i", 1}, {"label", "Refactor parser"}, {"active", true}},
                         {{"i", 2}, {"label", "New chat"}, {"active", false}}}}}};
  intake_.ingest(event("tabs_snapshot", {{"groups", moved}, {"reason", "velk-vscode:move"}}));
  json group = tree_now()["groups"][0];
  EXPECT_EQ(group, json({{"group", 0},
                         {"focused", true},
                         {"other_tabs", 0},
                         {"threads",
                          {{{"tid", "g0t0"}, {"label", "New chat"}, {"sid", "s-1"}, {"active", false}},
                           {{"tid", "g0t1"}, {"label", "Refactor"}, {"ai_title", "Refactor parser"}, {"sid", "s-3"}, {"active", true}},
                           {{"tid", "g0t2"}, {"label", "New chat"}, {"sid", "s-2"}, {"active", false}}}}}))
      << group.dump();
  EXPECT_EQ(censuses(), Censuses{});
  EXPECT_TRUE(ai_threads_dom_events(td::ai::process_thread_cache()).empty());  // snapshots are no ring events

  // The two "New chat" tabs trade places with a new tab between them: neither position held one
  // of them before, so the census decides instead of the first row in line.
  const json shuffled = {{{"group", 0},
                          {"tabs",
                           {{{"i", 0}, {"label", "Refactor parser"}},
                            {{"i", 1}, {"label", "New chat"}},
                            {{"i", 3}, {"label", "New chat"}}}}}};
  intake_.ingest(event("tabs_snapshot", {{"groups", shuffled}}));
  group = tree_now()["groups"][0];
  ASSERT_EQ(group["threads"].size(), 1u) << group.dump();
  EXPECT_EQ(group["threads"][0]["sid"], "s-3");
  EXPECT_EQ(group["focused"], false);
  EXPECT_EQ(censuses(), (Censuses{1, {}}));  // at once
}

TEST_F(DomIntakeTest, ASubmittedPromptMarksItsThreadBusyUnlessAHookSpokeLater) {
  state_->wall = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ai_threads_cache_put(td::ai::process_thread_cache(), {{"ok", true},
                        {"groups",
                         {{{"group", 0},
                           {"threads",
                            {{{"tid", "g0t0"}, {"dom", {{"webview_id", "wv-a"}}}, {"sid", "sid-a"}},
                             {{"tid", "g0t1"}, {"dom", {{"webview_id", "wv-b"}}}, {"sid", "sid-b"}},
                             {{"tid", "g0t2"}, {"dom", {{"webview_id", "wv-c"}}}}}}}}}}, clock_);
  ai_threads_activity_set(clock_, "sid-b", "idle");
  const std::uint64_t idle_at = ai_threads_activity().at("sid-b").set_ms;

  intake_.ingest(event("prompt_submitted", {{"webview_id", "wv-a"}}));
  intake_.ingest(event("prompt_submitted", {{"webview_id", "wv-b"}, {"ts", idle_at - 1}}));
  intake_.ingest(event("prompt_submitted", {{"webview_id", "wv-c"}}));  // no sid: nothing
  auto activity = ai_threads_activity();
  EXPECT_EQ(activity.at("sid-a").activity, "busy");
  EXPECT_EQ(activity.at("sid-b").activity, "idle");
  EXPECT_EQ(activity.size(), 2u);

  intake_.ingest(event("prompt_submitted", {{"webview_id", "wv-b"}, {"ts", idle_at}}));
  EXPECT_EQ(ai_threads_activity().at("sid-b").activity, "busy");
}

TEST_F(DomIntakeTest, DraftsAreKeptByWebviewWhileItNamesOneThreadAndByConversation) {
  if (!td::test::own_process()) return;
  const auto draft = [](const std::string& key) { return ai_threads_drafts().value(key, json()); };
  // No tree: the web view's key alone.
  intake_.ingest(event("composer_draft", {{"webview_id", "wv-solo"}, {"draft", "half"}, {"title", "T"}}));
  EXPECT_EQ(draft("wv-solo")["text"], "half");
  EXPECT_EQ(draft("wv-solo")["title"], "T");

  ai_threads_cache_put(td::ai::process_thread_cache(), {{"ok", true},
                        {"groups",
                         {{{"group", 0},
                           {"threads",
                            {{{"tid", "g0t0"},
                              {"wv", "wv-pool"},
                              {"wv_pool", {"wv-pool", "wv-other"}},
                              {"dom", {{"webview_id", "wv-pool"}}},
                              {"sid", "c-1"}},
                             {{"tid", "g0t1"}, {"wv", "wv-kimi"}, {"type", "kimi"}, {"dom", {{"webview_id", "wv-kimi"}}},
                              {"sid", "k-1"}}}}}}}}, clock_);
  // Counted twice in one row (front and pool): the conversation's key only.
  intake_.ingest(event("composer_draft", {{"webview_id", "wv-pool"}, {"draft", "pooled"}}));
  EXPECT_TRUE(draft("wv-pool").is_null());
  EXPECT_EQ(draft("claude:c-1")["text"], "pooled");

  // Longer than the listeners send (a direct post): kept as posted under both keys.
  std::string long_draft;
  for (int i = 0; i < 25'000; ++i) long_draft += "é";
  intake_.ingest(event("composer_draft", {{"webview_id", "wv-kimi"}, {"draft", long_draft}}));
  EXPECT_EQ(draft("wv-kimi")["text"], long_draft);
  EXPECT_EQ(draft("kimi:k-1")["text"], long_draft);

  // A cleared chat box clears both.
  intake_.ingest(event("composer_draft", {{"webview_id", "wv-kimi"}, {"draft", "  "}}));
  EXPECT_TRUE(draft("wv-kimi").is_null());
  EXPECT_TRUE(draft("kimi:k-1").is_null());
  intake_.ingest(event("composer_draft", {{"draft", "no web view"}}));
  EXPECT_TRUE(ai_threads_dom_events(td::ai::process_thread_cache()).empty());
  EXPECT_EQ(censuses(), Censuses{});
}

}  // namespace
}  // namespace td::ai
