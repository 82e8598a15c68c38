// Webview follow over a fake census, disk scan and application: which chat in front is named, with
// which session id, and when.

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/webview_follow.h"
#include "ai/mirror/webview_follow_seams.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  done.get();
}

json front(std::string kind, std::string label, int group = 0, int index = 0) {
  return json::array({{{"kind", "other"}, {"label", "x"}, {"active", true}, {"isActiveGroup", false}},
                      {{"kind", kind}, {"label", label}, {"groupIndex", group}, {"tabIndex", index},
                       {"active", true}, {"isActiveGroup", true}}});
}

json census(json threads, std::int64_t age_ms = 0) {
  return {{"groups", json::array({{{"threads", std::move(threads)}}})}, {"cache_age_ms", age_ms}};
}

struct Fakes {
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::chrono::milliseconds slept{0};
  std::optional<json> census;
  json disk = json::array();
  int disk_scans = 0;
  std::vector<json> emitted;
  std::deque<std::function<boost::asio::awaitable<void>()>> spawned;
};

class WebviewFollowTest : public ::testing::Test {
 protected:
  WebviewFollowTest() { reset_webview_follow_for_tests(); }
  ~WebviewFollowTest() override { reset_webview_follow_for_tests(); }

  WebviewFollowSeams fake() {
    auto f = fakes_;
    WebviewFollowSeams seams;
    seams.now = [f] { return f->now; };
    seams.sleep = [f](std::chrono::milliseconds span) -> boost::asio::awaitable<void> {
      f->slept += span;
      co_return;
    };
    seams.census = [f](std::chrono::nanoseconds) { return f->census; };
    seams.disk_sessions = [f]() -> boost::asio::awaitable<json> {
      ++f->disk_scans;
      co_return f->disk;
    };
    seams.emit = [f](std::string_view event, const json& payload) {
      EXPECT_EQ(event, "webview-follow-active-chat");
      f->emitted.push_back(payload);
      return true;
    };
    seams.spawn = [f](std::string, std::function<boost::asio::awaitable<void>()> task) {
      f->spawned.push_back(std::move(task));
    };
    return seams;
  }
  void run_spawned() {
    while (!fakes_->spawned.empty()) {
      auto next = std::move(fakes_->spawned.front());
      fakes_->spawned.pop_front();
      run(next());
    }
  }

  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  base::ScopedInstall<WebviewFollowSeams> seams_{webview_follow_seams(), fake()};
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
  fakes_->census = census(json::array({{{"type", "codex"}, {"label", "Fix"}, {"sid", "c1"}}}));
  for (int i = 0; i < 20; ++i) {
    webview_follow_on_census(front("codex", "Fix"));
    run_spawned();
  }
  ASSERT_EQ(fakes_->emitted.size(), 1u);
  EXPECT_EQ(fakes_->emitted[0], (json{{"ai", "codex"}, {"key", "c1"}, {"label", "Fix"}, {"sid", "c1"}}));
  EXPECT_EQ(fakes_->slept, 20 * 150ms);
  EXPECT_EQ(fakes_->disk_scans, 0);  // only Claude chats look on disk
}

TEST_F(WebviewFollowTest, ANewerSnapshotCancelsThePendingNaming) {
  webview_follow_on_census(front("codex", "First"));
  webview_follow_on_census(front("kimi", "Second"));
  webview_follow_on_census(front("kimi", "Third"));
  webview_follow_on_census(front("terminal", "bash"));  // no chat, but newer still
  run_spawned();
  EXPECT_TRUE(fakes_->emitted.empty());
  webview_follow_on_census(front("codex", "First"));
  webview_follow_on_census(front("kimi", "Second"));
  run_spawned();
  ASSERT_EQ(fakes_->emitted.size(), 1u);
  EXPECT_EQ(fakes_->emitted[0], (json{{"ai", "kimi"}, {"key", "kimi:Second"}, {"label", "Second"}, {"sid", nullptr}}));
}

TEST_F(WebviewFollowTest, AClaudeChatIsNamedAgainOnceItsSessionIsKnown) {
  // An old census: no position fallback; the disk index is empty at first.
  fakes_->census = census(json::array({{{"label", "z"}, {"sid", "p1"}, {"tab_group", 0}, {"tab_index", 0}}}), 6000);
  webview_follow_on_census(front("claude", "Plan the move"));
  run_spawned();  // the naming ran before the scan's rows were there... or after: both end named
  ASSERT_FALSE(fakes_->emitted.empty());
  EXPECT_EQ(fakes_->emitted.back()["key"], "claude:Plan the move");
  EXPECT_GE(fakes_->disk_scans, 1);

  fakes_->disk = json::array({{{"title", "Plan the move"}, {"session_id", "k1"}}});
  fakes_->now += 61s;
  webview_follow_on_census(front("claude", "Plan the move"));
  run_spawned();
  webview_follow_on_census(front("claude", "Plan the move"));
  run_spawned();
  EXPECT_EQ(fakes_->emitted.back(), (json{{"ai", "claude"}, {"key", "k1"}, {"label", "Plan the move"}, {"sid", "k1"}}));
  EXPECT_EQ(fakes_->emitted.size(), 2u);

  // A census 2 s old decides by position for a label it does not know.
  reset_webview_follow_for_tests();
  fakes_->census = census(json::array({{{"label", "z"}, {"sid", "p1"}, {"tab_group", 0}, {"tab_index", 0}}}), 2000);
  fakes_->disk = json::array();
  webview_follow_on_census(front("claude", "Unknown"));
  run_spawned();
  EXPECT_EQ(fakes_->emitted.back()["sid"], "p1");
}

}  // namespace
}  // namespace td::ai
