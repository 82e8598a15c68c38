// A new Claude chat with its first message and Remote Control: the two routes' readings of their
// bodies over real HTTP, and each operation's road with the panel driver, the frames and the
// injector answered from the test's tables.

#include "ai/claude/claude_chat_routes.h"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_new_chat.h"
#include "ai/claude/claude_remote_control.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "webview/webview_test_support.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

struct Injection {
  std::string text;
  bool typed = false;
  bool submit = false;
  std::uint64_t delay_ms = 0;
  std::optional<std::int64_t> context;  // none: the one-textbox injector
};

// The panel driver, the frames and the injector, each answering from its table and recording.
struct FakeChat {
  std::mutex lock;
  // What each listing of the Claude compose frames answers, in call order; the last one repeats.
  std::deque<ComposeContexts> listings{ComposeContexts{}};
  int listed = 0;
  json opened = json{{"ok", true}, {"new_conversation", true}, {"output", "OK"}};
  int conversations = 0;
  json injected = json{{"ok", true}, {"mode", "typed"}, {"submitted", true}, {"contextIndex", 7}};
  std::vector<Injection> injections;
  // The Remote Control probe's answers per read, in call order; the last one repeats.
  std::deque<std::vector<webview::ContextAnswer>> probes{{}};
  std::vector<std::vector<std::int64_t>> probed;  // the frames each read asked

  boost::asio::awaitable<json> inject(Injection injection) {
    std::lock_guard guard(lock);
    injections.push_back(std::move(injection));
    co_return injected;
  }

  NewChatSteps new_chat_steps() {
    NewChatSteps s;
    s.contexts = [this]() -> boost::asio::awaitable<ComposeContexts> {
      std::lock_guard guard(lock);
      ++listed;
      ComposeContexts next = listings.front();
      if (listings.size() > 1) listings.pop_front();
      co_return next;
    };
    s.new_conversation = [this]() -> boost::asio::awaitable<json> {
      ++conversations;
      co_return opened;
    };
    s.inject = [this](std::string text, bool typed, bool submit, std::uint64_t delay) {
      return inject({std::move(text), typed, submit, delay, std::nullopt});
    };
    s.inject_ctx = [this](std::string text, bool typed, bool submit, std::uint64_t delay, std::int64_t context) {
      return inject({std::move(text), typed, submit, delay, context});
    };
    return s;
  }

  RemoteControlSteps rc_steps() {
    RemoteControlSteps s;
    s.eval_in = [this](std::string script, std::vector<std::int64_t> ids)
        -> boost::asio::awaitable<std::vector<webview::ContextAnswer>> {
      EXPECT_EQ(script, claude_rc_probe_js());
      std::lock_guard guard(lock);
      probed.push_back(ids);
      auto next = probes.front();
      if (probes.size() > 1) probes.pop_front();
      co_return next;
    };
    s.inject = [this](std::string text, bool typed, bool submit, std::uint64_t delay) {
      return inject({std::move(text), typed, submit, delay, std::nullopt});
    };
    s.inject_ctx = [this](std::string text, bool typed, bool submit, std::uint64_t delay, std::int64_t context) {
      return inject({std::move(text), typed, submit, delay, context});
    };
    return s;
  }
};

std::string probe(bool has, json on, bool off, std::string url = "") {
  return json{{"has", has}, {"on", std::move(on)}, {"off", off}, {"url", std::move(url)}}.dump();
}
const std::string kSkip = R"({"skip":true})";
const std::string kLink = "https://claude.ai/code/session_01AbC-d_e";

class ClaudeChat : public ::testing::Test {
 protected:
  void SetUp() override { install_claude_chat_routes(); }

  json post(const std::string& path, std::optional<std::string> body) {
    const test::Reply reply = harness_.send("POST", path, std::move(body));
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");
    return answer;
  }

  test::DispatchHarness harness_;
  FakeChat fake_;
  base::ScopedInstall<NewChatSteps> new_chat_{claude_new_chat_steps(), fake_.new_chat_steps()};
  base::ScopedInstall<NewChatTiming> new_chat_timing_{claude_new_chat_timing(),
                                                      NewChatTiming{.poll_every = std::chrono::milliseconds(1)}};
  base::ScopedInstall<RemoteControlSteps> rc_{claude_remote_control_steps(), fake_.rc_steps()};
  base::ScopedInstall<RemoteControlTiming> rc_timing_{
      claude_remote_control_timing(), RemoteControlTiming{.confirm_every = std::chrono::milliseconds(1)}};
};

TEST_F(ClaudeChat, NewChatRouteRefusesAMissingOrEmptyText) {
  const json refusal = json{{"ok", false}, {"error", "missing 'text' (or 'message')"}};
  for (const std::optional<std::string> body :
       {std::optional<std::string>(), std::optional<std::string>("not json"), std::optional<std::string>("{}"),
        std::optional<std::string>(R"({"text":"","message":"hello"})"),
        std::optional<std::string>(R"({"text":5,"message":"hello"})"),
        std::optional<std::string>(R"({"text":null,"message":"hello"})"),
        std::optional<std::string>(R"({"message":""})"), std::optional<std::string>(R"(["hello"])")}) {
    EXPECT_EQ(post("/claude/new-chat-and-send", body), refusal) << body.value_or("(no body)");
  }
  EXPECT_EQ(fake_.conversations, 0);
  EXPECT_TRUE(fake_.injections.empty());
}

TEST_F(ClaudeChat, NewChatRouteReadsItsSwitchesAndDelay) {
  struct Case {
    const char* body;
    std::string text;
    bool typed;
    bool submit;
    std::uint64_t delay;
  };
  const Case cases[] = {
      {R"({"message":"hi there"})", "hi there", true, true, 50},
      {R"({"text":"a","message":"b"})", "a", true, true, 50},
      {R"({"text":"a","typed":"no","submit":0,"delay_ms":7})", "a", true, true, 7},
      {R"({"text":"a","typed":null,"submit":1,"delay_ms":12.5})", "a", true, true, 50},
      {R"({"text":"a","typed":false,"submit":false,"delay_ms":-3})", "a", false, false, 50},
      {R"({"text":"a","delay_ms":"9"})", "a", true, true, 50},
  };
  for (const auto& c : cases) {
    fake_.injections.clear();
    fake_.listings = {ComposeContexts{}, ComposeContexts{{4, ""}}};
    const json answer = post("/claude/new-chat-and-send", std::string(c.body));
    ASSERT_EQ(fake_.injections.size(), 1u) << c.body;
    const Injection& typed = fake_.injections.front();
    EXPECT_EQ(typed.text, c.text) << c.body;
    EXPECT_EQ(typed.typed, c.typed) << c.body;
    EXPECT_EQ(typed.submit, c.submit) << c.body;
    EXPECT_EQ(typed.delay_ms, c.delay) << c.body;
    EXPECT_EQ(typed.context, std::optional<std::int64_t>(4)) << c.body;
    EXPECT_EQ(answer["text"], c.text);
    EXPECT_EQ(answer["typed"], c.typed);
    EXPECT_EQ(answer["submit"], c.submit);
    EXPECT_EQ(answer["_hints"]["related"],
              json::parse(R"(["/claude/new-conversation","/claude/inject","/claude/ensure-open"])"));
    EXPECT_TRUE(answer["_hints"]["note"].get<std::string>().starts_with("new-conversation \u2192 ~800ms"));
  }
}

TEST(NewestContext, TheHighestNewIdAndOfEqualIdsTheLaterOne) {
  struct Case {
    std::set<std::int64_t> before;
    ComposeContexts listed;
    std::optional<std::int64_t> newest;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{3, 5}, {{3, ""}, {5, ""}}, std::nullopt},
      {{}, {{3, ""}, {9, ""}, {5, ""}}, 9},
      {{9}, {{3, ""}, {9, ""}, {5, ""}}, 5},
      {{1}, {{-4, ""}, {1, ""}}, -4},
  };
  for (const auto& c : cases) EXPECT_EQ(newest_context(c.before, c.listed), c.newest);
  // Two frames with the same id: the later one in the list is the one taken (its compose text tells).
  const ComposeContexts twins{{8, "earlier"}, {8, "later"}};
  EXPECT_EQ(newest_context({}, twins), 8);
}

TEST_F(ClaudeChat, NewChatTypesOnlyIntoTheConversationThatAppeared) {
  // One conversation before; the new page shows on the third listing beside another new one.
  fake_.listings = {ComposeContexts{{3, "draft"}}, ComposeContexts{{3, "draft"}}, ComposeContexts{{3, "draft"}},
                    ComposeContexts{{3, "draft"}, {11, ""}, {6, ""}}};
  const json answer = run_async(claude_new_chat_and_send("hello", true, true, 20));
  ASSERT_EQ(fake_.injections.size(), 1u);
  EXPECT_EQ(fake_.injections[0].context, std::optional<std::int64_t>(11));
  EXPECT_EQ(fake_.listed, 4);
  EXPECT_EQ(answer, json::parse(R"J({"ok":true,"error":null,"text":"hello","typed":true,"submit":true,"steps":[
    {"step":"open new Claude conversation","ok":true,"detail":"started a fresh conversation",
     "via":"claude-vscode.newConversation (8821)"},
    {"step":"type + send the message","ok":true,"detail":"mode=typed submitted=true","via":"claude_inject"}]})J"));
}

TEST_F(ClaudeChat, NewChatThatDidNotOpenTypesNothing) {
  fake_.opened = json{{"ok", false}, {"error", "Failed to start new conversation: extension did not answer"}};
  const json answer = run_async(claude_new_chat_and_send("hello", true, true, 50));
  EXPECT_TRUE(fake_.injections.empty());
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "No new conversation opened, so nothing was typed: Failed to start new conversation: extension did not "
            "answer");
  ASSERT_EQ(answer["steps"].size(), 1u);
  EXPECT_EQ(answer["steps"][0]["detail"], "Failed to start new conversation: extension did not answer");
  EXPECT_EQ(answer["steps"][0]["ok"], false);

  fake_.opened = json{{"ok", "yes"}};
  EXPECT_EQ(run_async(claude_new_chat_and_send("hello", true, true, 50))["error"],
            "No new conversation opened, so nothing was typed: the editor did not open a new conversation");
}

TEST_F(ClaudeChat, WithoutANewPageTheOneTextboxInjectorDecides) {
  fake_.listings = {ComposeContexts{{3, ""}}};  // nothing new in any of the 12 polls
  fake_.injected = json{{"ok", false}, {"error", "ambiguous: 2 eligible inputs"}};
  const json answer = run_async(claude_new_chat_and_send("hello", false, false, 0));
  EXPECT_EQ(fake_.listed, 13);
  ASSERT_EQ(fake_.injections.size(), 1u);
  EXPECT_EQ(fake_.injections[0].context, std::nullopt);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "ambiguous: 2 eligible inputs");
  EXPECT_EQ(answer["steps"][1], json::parse(R"({"step":"type the message","ok":false,"detail":"mode=? submitted=false",
    "via":"claude_inject"})"));

  // A failure without its own words names the mode it reached.
  fake_.injected = json{{"ok", false}, {"mode", "instant"}};
  EXPECT_EQ(run_async(claude_new_chat_and_send("hello", false, true, 0))["error"],
            "the new conversation opened but typing the message did not finish (mode=instant)");
}

TEST_F(ClaudeChat, RemoteControlRouteReadsItsBody) {
  struct Case {
    std::optional<std::string> body;
    std::optional<std::int64_t> context;
    bool sends;  // the page shows nothing, so only a request for on sends
    std::string command;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, "/remote-control"},
      {"not json", std::nullopt, true, "/remote-control"},
      {R"({"enable":"no","name":"  demo  "})", std::nullopt, true, "/remote-control demo"},
      {R"({"enable":false,"name":"demo"})", std::nullopt, false, ""},
      {R"({"name":7,"context_index":4})", 4, true, "/remote-control"},
      {R"({"contextIndex":5})", 5, true, "/remote-control"},
      {R"({"context_index":"4","contextIndex":5})", std::nullopt, true, "/remote-control"},
      {R"({"context_index":3.0})", std::nullopt, true, "/remote-control"},
      {R"({"context_index":9223372036854775808})", std::nullopt, true, "/remote-control"},
      {R"({"context_index":-2})", -2, true, "/remote-control"},
  };
  for (const auto& c : cases) {
    fake_.injections.clear();
    fake_.probed.clear();
    const json answer = post("/claude/remote-control", c.body);
    const std::string label = c.body.value_or("(no body)");
    ASSERT_FALSE(fake_.probed.empty()) << label;
    EXPECT_EQ(fake_.probed[0], c.context ? std::vector<std::int64_t>{*c.context} : std::vector<std::int64_t>{})
        << label;
    ASSERT_EQ(fake_.injections.size(), c.sends ? 1u : 0u) << label;
    if (c.sends) {
      EXPECT_EQ(fake_.injections[0].text, c.command) << label;
      EXPECT_EQ(fake_.injections[0].context, c.context) << label;
    }
    EXPECT_EQ(answer["_hints"]["related"],
              json::parse(R"(["/claude/conversations","/claude/inject","/claude/new-conversation"])"));
  }
}

TEST(RemoteControlState, TheFirstChatPageDecides) {
  struct Case {
    const char* what;
    std::vector<webview::ContextAnswer> answers;
    RcActive active;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"no answer", {}, RcActive::unknown, std::nullopt},
      {"only pages without input", {{1, kSkip}, {2, kSkip}}, RcActive::unknown, std::nullopt},
      {"on with a link", {{1, kSkip}, {4, probe(true, true, false, kLink)}}, RcActive::on, kLink},
      {"the first chat page wins over a later one",
       {{2, probe(true, false, true)}, {5, probe(true, true, false, kLink)}}, RcActive::off, std::nullopt},
      {"no Remote Control line", {{3, probe(false, false, false)}}, RcActive::unknown, std::nullopt},
      {"on that is not a boolean", {{3, probe(true, "yes", false)}}, RcActive::unknown, std::nullopt},
      {"an answer that is not JSON decides as nothing known", {{1, "garbage"}, {2, probe(true, true, false)}},
       RcActive::unknown, std::nullopt},
      {"a link is read even when off", {{3, probe(true, false, true, kLink)}}, RcActive::off, kLink},
  };
  for (const auto& c : cases) {
    const RcState state = rc_state_of(c.answers);
    EXPECT_EQ(state.active, c.active) << c.what;
    EXPECT_EQ(state.url, c.url) << c.what;
  }
}

TEST_F(ClaudeChat, RemoteControlAlreadyInTheWantedStateSendsNothing) {
  fake_.probes = {{{6, probe(true, true, false, kLink)}}};
  EXPECT_EQ(run_async(claude_remote_control(std::string("x"), std::nullopt, true)),
            json::parse(R"({"ok":true,"context_id":null,"rc_active":true,"toggled":false,
              "already_in_desired_state":true,"remote_control_url":")" +
                        kLink + R"(","note":"Remote Control already ON, returned existing URL, did NOT re-toggle."})"));
  fake_.probes = {{{6, probe(false, false, false)}}};
  EXPECT_EQ(run_async(claude_remote_control(std::nullopt, 6, false)),
            json::parse(R"({"ok":true,"context_id":6,"rc_active":false,"toggled":false,
              "already_in_desired_state":true,"remote_control_url":null,"note":"Remote Control already OFF, no change."})"));
  EXPECT_TRUE(fake_.injections.empty());
}

TEST_F(ClaudeChat, RemoteControlTogglesOnceAndConfirmsInTheFrameTypedInto) {
  // Off at first; the injector typed into frame 7; two reads without a verdict, then on.
  fake_.probes = {{{2, probe(true, false, true)}, {7, probe(true, false, true)}},
                  {{7, kSkip}},
                  {{7, probe(false, false, false)}},
                  {{7, probe(true, true, false, kLink)}}};
  const json answer = run_async(claude_remote_control(std::string("  "), std::nullopt, true));
  ASSERT_EQ(fake_.injections.size(), 1u);
  EXPECT_EQ(fake_.injections[0].text, "/remote-control");
  EXPECT_FALSE(fake_.injections[0].typed);
  EXPECT_TRUE(fake_.injections[0].submit);
  EXPECT_EQ(fake_.injections[0].delay_ms, 0u);
  EXPECT_EQ(fake_.probed,
            (std::vector<std::vector<std::int64_t>>{{}, {7}, {7}, {7}}));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["toggled"], true);
  EXPECT_EQ(answer["context_id"], 7);
  EXPECT_EQ(answer["rc_active"], true);
  EXPECT_EQ(answer["remote_control_url"], kLink);
  EXPECT_FALSE(answer.contains("already_in_desired_state"));
  EXPECT_TRUE(answer["note"].get<std::string>().starts_with(
      "Detected state first, then toggled /remote-control to the desired state (never blindly, it's a toggle)."));
}

TEST_F(ClaudeChat, RemoteControlOffNeverCarriesTheName) {
  fake_.probes = {{{3, probe(true, true, false, kLink)}}, {{3, probe(true, false, true, kLink)}}};
  const json answer = run_async(claude_remote_control(std::string("demo"), 3, false));
  ASSERT_EQ(fake_.injections.size(), 1u);
  EXPECT_EQ(fake_.injections[0].text, "/remote-control");
  EXPECT_EQ(fake_.injections[0].context, std::optional<std::int64_t>(3));
  EXPECT_EQ(answer["rc_active"], false);
  EXPECT_EQ(answer["remote_control_url"], nullptr);
  EXPECT_EQ(answer["ok"], true);
}

TEST_F(ClaudeChat, RemoteControlThatWasNotSubmittedIsNotConfirmed) {
  struct Case {
    const char* what;
    json injected;
  };
  const Case cases[] = {
      {"typed, not submitted", json{{"ok", true}, {"submitted", false}, {"contextIndex", 7}}},
      {"refused", json{{"ok", false}, {"error", "ambiguous"}}},
  };
  for (const auto& c : cases) {
    fake_.probed.clear();
    fake_.injected = c.injected;
    fake_.probes = {{}};
    const json answer = run_async(claude_remote_control(std::nullopt, std::nullopt, true));
    EXPECT_EQ(fake_.probed.size(), 1u) << c.what;
    EXPECT_EQ(answer["ok"], false) << c.what;
    EXPECT_EQ(answer["toggled"], true) << c.what;
    EXPECT_EQ(answer["rc_active"], false) << c.what;
    EXPECT_EQ(answer["remote_control_url"], nullptr) << c.what;
    EXPECT_FALSE(answer.contains("error")) << c.what;
  }
}

TEST_F(ClaudeChat, RemoteControlSubmittedButNeverConfirmed) {
  // Every confirming read shows the old state: twelve reads, then the last known state.
  fake_.probes = {{{7, probe(true, false, true)}}};
  const json answer = run_async(claude_remote_control(std::nullopt, std::nullopt, true));
  EXPECT_EQ(fake_.probed.size(), 13u);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["rc_active"], false);
  EXPECT_EQ(answer["remote_control_url"], nullptr);
}

}  // namespace
}  // namespace td::ai
