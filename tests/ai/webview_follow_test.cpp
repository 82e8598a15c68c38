// Webview follow against what it reads and where it tells: the census the thread cache holds, the
// Claude conversations on disk as the workspace's exec lists them from a fixture home, and the
// application's windows, on a clock and a settle the test holds: which chat in front is named, with
// which session id, and when.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/webview_follow.h"
#include "ai/sessions/claude_sessions.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "fixture_home.h"
#include "shell/recording_app_shell.h"
#include "support/fresh_session_caches.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json front(std::string kind, std::string label, int group = 0, int index = 0) {
  return json::array({{{"kind", "other"}, {"label", "x"}, {"active", true}, {"isActiveGroup", false}},
                      {{"kind", kind}, {"label", label}, {"groupIndex", group}, {"tabIndex", index},
                       {"active", true}, {"isActiveGroup", true}}});
}

json census(json threads) { return {{"groups", json::array({{{"threads", std::move(threads)}}})}}; }

// The naming's settle: the time it passed, and a hold the test can keep it in until every census
// it means to send was sent.
struct Settle {
  std::mutex mutex;
  std::condition_variable opened;
  bool held = false;
  std::chrono::milliseconds slept{0};

  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    opened.notify_all();
  }
  // Whether the settle waits for the release.
  bool pass(std::chrono::milliseconds span) {
    std::lock_guard lock(mutex);
    slept += span;
    return held;
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return !held; });
  }
  std::chrono::milliseconds total() {
    std::lock_guard lock(mutex);
    return slept;
  }
};

// The follow's clock: the time the test moves on, and each wait a pass of the settle.
class FollowClock final : public base::Clock {
 public:
  FollowClock(std::shared_ptr<testing::MovedClock> moved, std::shared_ptr<Settle> settle)
      : moved_(std::move(moved)), settle_(std::move(settle)) {}
  base::TimePoint now() const override { return moved_->now(); }
  base::WallTime wall_now() const override {
    return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(moved_->now().time_since_epoch()));
  }
  boost::asio::awaitable<void> sleep_for(base::Duration span) override { return settled(settle_, span); }
  bool block_for(base::Duration span, std::stop_token) override {
    moved_->pass(std::chrono::duration_cast<std::chrono::milliseconds>(span));
    return true;
  }

 private:
  static boost::asio::awaitable<void> settled(std::shared_ptr<Settle> settle, base::Duration span) {
    if (!settle->pass(std::chrono::duration_cast<std::chrono::milliseconds>(span))) co_return;
    // Named before the wait: g++ 12 mishandles a lambda made inside the awaited expression.
    auto job = [settle] { settle->wait(); };
    co_await base::post_blocking("held settle", std::move(job));
  }

  std::shared_ptr<testing::MovedClock> moved_;
  std::shared_ptr<Settle> settle_;
};

class WebviewFollowTest : public ::testing::Test {
 protected:
  WebviewFollowTest() {
    td::test::fresh_thread_cache();
    td::test::fresh_disk_sessions();
    follow_->register_app(app_);
  }
  ~WebviewFollowTest() override {
    settle_->release();
    base::wait_for_spawned_tasks(10s);
    td::test::fresh_thread_cache();
    td::test::fresh_disk_sessions();
  }
  // A fresh follow: nothing named, no disk index.
  void fresh_follow(WebviewFollow::Options options = {}) {
    follow_.emplace(WebviewFollow::Boundaries{.clock = follow_clock_, .cache = td::ai::process_thread_cache(), .scripts = home_.runner()}, options);
    follow_->register_app(app_);
  }

  // Lets the naming tasks of the censuses sent so far run to their end.
  void run_spawned() {
    settle_->release();
    ASSERT_TRUE(base::wait_for_spawned_tasks(20s));
  }
  // The census a tab-stream pass stored.
  void cached(const json& tree) { ai_threads_cache_put(td::ai::process_thread_cache(), tree, follow_clock_); }
  // A Claude conversation on disk, titled.
  void on_disk(const std::string& sid, const std::string& title) const {
    const std::string turn =
        json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "an earlier turn"}}}}.dump() + "\n";
    home_.put(".claude/projects/-work/" + sid + ".jsonl",
              turn + json{{"type", "ai-title"}, {"aiTitle", title}}.dump() + "\n");
  }
  std::vector<json> emitted() const {
    std::vector<json> payloads;
    for (const auto& call : app_->calls_of("emit")) {
      EXPECT_EQ(call.event, "webview-follow-active-chat");
      payloads.push_back(call.payload);
    }
    return payloads;
  }

  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  testing::FixtureHome home_;
  std::shared_ptr<testing::MovedClock> clock_ = std::make_shared<testing::MovedClock>();
  std::shared_ptr<Settle> settle_ = std::make_shared<Settle>();
  FollowClock follow_clock_{clock_, settle_};
  std::optional<WebviewFollow> follow_{std::in_place,
                                       WebviewFollow::Boundaries{.clock = follow_clock_, .cache = td::ai::process_thread_cache(), .scripts = home_.runner()}};
};

TEST(WebviewFollowRules, ActiveChatAndGenericLabels) {
  const auto chat = active_chat_of(front("codex", "  Fix the build  ", 1, 2));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->kind, "codex");
  EXPECT_EQ(chat->label, "Fix the build");
  EXPECT_EQ(chat->group, 1);
  EXPECT_EQ(chat->index, 2);
  // The front tab decides; a terminal there means no chat even when a chat comes later.
  json tabs = front("terminal", "bash");
  tabs.push_back(front("claude", "A")[1]);
  EXPECT_FALSE(active_chat_of(tabs));
  EXPECT_FALSE(active_chat_of(json::object()));

  for (const char* label : {"", "  ", "New chat", "Untitled\xE2\x80\xA6", "Claude Code.", "KIMI", "new conversation"}) {
    EXPECT_TRUE(generic_chat_label(label)) << label;
  }
  for (const char* label : {"Untitled draft", "Fix the build", "Kimi K2"}) EXPECT_FALSE(generic_chat_label(label)) << label;
  EXPECT_EQ(follow_normalised_label("  Fix The Build\xE2\x80\xA6 . "), "fix the build");
}

TEST(WebviewFollowRules, SessionIdFromTheCensus) {
  const ActiveChat chat{"claude", "Fix the build\xE2\x80\xA6", 0, 1};
  struct Case {
    std::string name;
    json threads;
    bool allow_position;
    std::optional<std::string> sid;
  } cases[] = {
      {"a cut label matches a longer title",
       json::array({{{"type", "claude"}, {"label", "other"}, {"ai_title", "FIX THE BUILD on main"}, {"sid", "s1"}}}),
       true, "s1"},
      {"a missing type counts as claude", json::array({{{"label", "Fix the build"}, {"sid", "s2"}}}), true, "s2"},
      {"other kinds are not looked at", json::array({{{"type", "codex"}, {"label", "Fix the build"}, {"sid", "s3"}}}),
       true, std::nullopt},
      {"the same sid twice is one", json::array({{{"label", "Fix the build"}, {"sid", "s4"}},
                                                 {{"label_full", "fix the build"}, {"sid", "s4"}}}),
       true, "s4"},
      {"two sids: no guess", json::array({{{"label", "Fix the build"}, {"sid", "s5"}},
                                          {{"label", "Fix the build"}, {"sid", "s6"}, {"tab_group", 0}, {"tab_index", 1}}}),
       false, std::nullopt},
      {"two sids, but a fresh census's position decides",
       json::array({{{"label", "Fix the build"}, {"sid", "s5"}},
                    {{"label", "Fix the build"}, {"sid", "s6"}, {"tab_group", 0}, {"tab_index", 1}}}),
       true, "s6"},
      {"the first at the position decides, even without a sid",
       json::array({{{"label", "x"}, {"tab_group", 0}, {"tab_index", 1}},
                    {{"label", "y"}, {"sid", "s7"}, {"tab_group", 0}, {"tab_index", 1}}}),
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sid_for_chat_at(census(c.threads), chat, c.allow_position), c.sid) << c.name;
  }
  // A generic label is never looked up, not even by position.
  EXPECT_FALSE(sid_for_chat_at(census(json::array({{{"label", "New chat"}, {"sid", "s8"}, {"tab_group", 0},
                                                    {"tab_index", 1}}})),
                               ActiveChat{"claude", "New chat", 0, 1}, true));
}

TEST(WebviewFollowRules, SessionIdFromTheDiskIndex) {
  const json rows = json::array({{{"title", "Fix the build"}, {"pid", nullptr}, {"session_id", "d1"}},
                                 {{"ai_title", "Fix the build twice"}, {"pid", 42}, {"session_id", "d2"}},
                                 {{"title", "Write docs"}, {"session_id", "d3"}},
                                 {{"title", "Write docs"}, {"session_id", "d4"}}});
  EXPECT_EQ(sid_from_disk(rows, "Fix the build"), "d2");  // the live one of two
  EXPECT_EQ(sid_from_disk(rows, "Write docs"), std::nullopt);
  EXPECT_EQ(sid_from_disk(rows, "Write docs."), std::nullopt);
  EXPECT_EQ(sid_from_disk(json::array({rows[2]}), "write"), "d3");
  for (const char* label : {"", "Untitled", "Claude Code"}) EXPECT_FALSE(sid_from_disk(rows, label)) << label;
  EXPECT_EQ(sid_from_disk(json::array({{{"title", "New chat"}, {"session_id", "d5"}}}), "New chat"), "d5");
}

TEST_F(WebviewFollowTest, NamesTheChatOnceAfterItSettled) {
  cached(census(json::array({{{"type", "codex"}, {"label", "Fix"}, {"sid", "c1"}}})));
  for (int i = 0; i < 20; ++i) {
    follow_->on_census(front("codex", "Fix"));
    run_spawned();
  }
  const auto named = emitted();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], (json{{"ai", "codex"}, {"key", "c1"}, {"label", "Fix"}, {"sid", "c1"}}));
  EXPECT_EQ(settle_->total(), 20 * 150ms);
  EXPECT_EQ(home_.runs(), 0);  // only Claude chats look on disk
}

TEST_F(WebviewFollowTest, ANewerSnapshotCancelsThePendingNaming) {
  settle_->hold();
  follow_->on_census(front("codex", "First"));
  follow_->on_census(front("kimi", "Second"));
  follow_->on_census(front("kimi", "Third"));
  follow_->on_census(front("terminal", "bash"));  // no chat, but newer still
  run_spawned();
  EXPECT_TRUE(emitted().empty());
  settle_->hold();
  follow_->on_census(front("codex", "First"));
  follow_->on_census(front("kimi", "Second"));
  run_spawned();
  const auto named = emitted();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], (json{{"ai", "kimi"}, {"key", "kimi:Second"}, {"label", "Second"}, {"sid", nullptr}}));
}

TEST_F(WebviewFollowTest, AClaudeChatIsNamedAgainOnceItsSessionIsKnown) {
  // An old census (for a follow that trusts a tab's position in none): no position fallback; no
  // conversation on disk at first.
  fresh_follow({.position_trust = 0ms});
  cached(census(json::array({{{"label", "z"}, {"sid", "p1"}, {"tab_group", 0}, {"tab_index", 0}}})));
  follow_->on_census(front("claude", "Plan the move"));
  run_spawned();  // the naming ran before the scan's rows were there... or after: both end named
  ASSERT_FALSE(emitted().empty());
  EXPECT_EQ(emitted().back()["key"], "claude:Plan the move");
  EXPECT_GE(home_.runs(), 1);

  on_disk("k1", "Plan the move");
  clock_->pass(61s);
  follow_->on_census(front("claude", "Plan the move"));
  run_spawned();
  follow_->on_census(front("claude", "Plan the move"));
  run_spawned();
  EXPECT_EQ(emitted().back(), (json{{"ai", "claude"}, {"key", "k1"}, {"label", "Plan the move"}, {"sid", "k1"}}));
  EXPECT_EQ(emitted().size(), 2u);

  // A census younger than the 5 s of a follow's usual trust decides by position for a label it
  // does not know.
  fresh_follow();
  std::filesystem::remove(home_.home() / ".claude/projects/-work/k1.jsonl");
  td::test::fresh_disk_sessions();
  cached(census(json::array({{{"label", "z"}, {"sid", "p1"}, {"tab_group", 0}, {"tab_index", 0}}})));
  follow_->on_census(front("claude", "Unknown"));
  run_spawned();
  EXPECT_EQ(emitted().back()["sid"], "p1");
}

}  // namespace
}  // namespace td::ai
