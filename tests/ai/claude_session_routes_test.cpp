// GET /claude/conversations and GET /claude/sessions over real HTTP against this build's control
// server, with the conversation list and the editor's contexts scripted and the time the test's
// own: the query flags, the hints, a stuck scan answered as degraded once its limit has passed,
// and the session scan's three outcomes.

#include "ai/claude/claude_session_routes.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "support/test_clock.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct FakeSources {
  explicit FakeSources(base::Clock& clock) : clock(clock) {}

  base::Clock& clock;
  std::mutex lock;
  std::vector<std::pair<bool, bool>> listed;  // (with_session, fast) per call
  json listing = json{{"ok", true}, {"count", 0}, {"conversations", json::array()}};
  std::vector<std::string> scripts;
  std::optional<webview::VscodeMatch> match;
  std::string first_answer;  // when set, a first context answers this and must be accepted too
  bool hang = false;  // longer than either limit: only the limit ends the wait

  ClaudeSessionLists::Boundaries boundaries() {
    ClaudeSessionLists::Boundaries s{.clock = clock};
    s.conversations = [this](bool with_session, bool fast) -> boost::asio::awaitable<json> {
      {
        std::lock_guard guard(lock);
        listed.emplace_back(with_session, fast);
      }
      if (hang) co_await clock.sleep_for(30s);
      co_return listing;
    };
    s.find = [this](std::string script,
                    webview::AcceptTest accept) -> boost::asio::awaitable<std::optional<webview::VscodeMatch>> {
      {
        std::lock_guard guard(lock);
        scripts.push_back(script);
      }
      if (hang) co_await clock.sleep_for(30s);
      if (!first_answer.empty() && accept(first_answer)) co_return webview::VscodeMatch{4, first_answer};
      if (match && accept(match->text)) co_return match;
      co_return std::nullopt;
    };
    return s;
  }
};

class ClaudeSessionRoutes : public ::testing::Test {
 protected:
  void SetUp() override { install_claude_session_routes(lists_); }

  // Moves the clock on by `by` once the scan and its limit both wait.
  std::jthread advance_when_stuck(base::Duration by) {
    return std::jthread([this, by] {
      if (clock_.wait_until_waiting(2)) clock_.advance(by);
    });
  }

  json get(const std::string& path) {
    const test::Reply reply = harness_.send("GET", path, std::nullopt);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");
    return answer;
  }

  test::DispatchHarness harness_;
  // Time moves only when a test moves it, so a scan that answers is never overtaken by its limit.
  test::TestClock clock_{test::TestClock::Mode::manual};
  FakeSources fake_{clock_};
  // The product's limits.
  ClaudeSessionLists lists_{fake_.boundaries()};
};

TEST_F(ClaudeSessionRoutes, ConversationFlagsAreSubstringTestsOfTheQuery) {
  struct Case {
    const char* query;
    bool with_session;
    bool fast;
  };
  const Case cases[] = {
      {"", true, false},
      {"?fast=true", false, true},
      {"?fast=true&with_session=true", false, true},  // fast wins
      {"?with_session=false", false, false},
      {"?with_session=falsey", false, false},  // the flag's text is there
      {"?fast=1", true, false},
      {"?x=1&fast=truely", false, true},
  };
  for (const auto& c : cases) {
    fake_.listed.clear();
    const json answer = get(std::string("/claude/conversations") + c.query);
    ASSERT_EQ(fake_.listed.size(), 1u) << c.query;
    EXPECT_EQ(fake_.listed[0], std::make_pair(c.with_session, c.fast)) << c.query;
    EXPECT_EQ(answer["ok"], true) << c.query;
  }
}

TEST_F(ClaudeSessionRoutes, ConversationsGainHintsOnlyOnObjects) {
  json answer = get("/claude/conversations");
  EXPECT_EQ(answer["conversations"], json::array());
  EXPECT_EQ(answer["_hints"]["related"], json::parse(R"(["/claude/inject","/claude/tabs","/claude/contexts"])"));
  EXPECT_NE(answer["_hints"]["note"].get<std::string>().find("context_index"), std::string::npos);

  fake_.listing = json::array({1, 2});
  EXPECT_EQ(get("/claude/conversations"), json::array({1, 2}));
}

TEST_F(ClaudeSessionRoutes, AStuckConversationListAnswersDegraded) {
  fake_.hang = true;
  auto mover = advance_when_stuck(25s);
  const json answer = get("/claude/conversations");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["degraded"], true);
  EXPECT_EQ(answer["error"], "timed_out");
  EXPECT_EQ(answer["conversations"], json::array());
  EXPECT_TRUE(answer["_hint"].get<std::string>().starts_with("The Claude webviews did not answer within 25s."));
  EXPECT_EQ(answer["_hints"]["related"][0], "/claude/inject");
}

TEST_F(ClaudeSessionRoutes, SessionsAnswerTheFirstContextAsDataOrRaw) {
  // No context answered.
  json none = get("/claude/sessions");
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["error"], "No Claude sessions found in VS Code");
  EXPECT_EQ(none["_hints"]["related"], json::parse(R"(["/claude/open","/claude/auth-check","/claude/status"])"));
  ASSERT_EQ(fake_.scripts.size(), 1u);
  EXPECT_EQ(fake_.scripts[0], claude_session_scan_js());

  // Any answer counts, the first one wins, and it is reported parsed.
  fake_.match = webview::VscodeMatch{7, R"({"sessions":[],"chatInputs":0})"};
  fake_.first_answer = R"({"sessions":[{"name":"Claude Code","active":true}],"chatInputs":1})";
  json data = get("/claude/sessions");
  EXPECT_EQ(data["ok"], true);
  EXPECT_EQ(data["contextIndex"], 4);
  EXPECT_EQ(data["data"], json::parse(fake_.first_answer));
  EXPECT_FALSE(data.contains("raw"));
  EXPECT_EQ(data["_hints"]["related"],
            json::parse(R"(["/claude/status","/claude/open","/claude/send","/claude/auth-check"])"));

  // A text that is no JSON goes out as it came, even an empty one.
  for (const std::string text : {"not json", ""}) {
    fake_.first_answer.clear();
    fake_.match = webview::VscodeMatch{2, text};
    json raw = get("/claude/sessions");
    EXPECT_EQ(raw["ok"], true);
    EXPECT_EQ(raw["contextIndex"], 2);
    EXPECT_EQ(raw["raw"], text);
    EXPECT_FALSE(raw.contains("data"));
  }
}

TEST_F(ClaudeSessionRoutes, AStuckSessionScanAnswersDegradedWithoutHints) {
  fake_.hang = true;
  auto mover = advance_when_stuck(20s);
  const json answer = get("/claude/sessions");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["degraded"], true);
  EXPECT_EQ(answer["error"], "timed_out");
  EXPECT_EQ(answer["sessions"], json::array());
  EXPECT_TRUE(answer["_hint"].get<std::string>().starts_with("The VS Code contexts did not answer within 20s."));
  EXPECT_FALSE(answer.contains("_hints"));
}

}  // namespace
}  // namespace td::ai
