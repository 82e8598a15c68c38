// The demo driver's chat actions with the operations they call answered from the test's tables:
// the step each action records, how it reads the operations' answers, and when it clears the
// overall flag.

#include "ai/demo/demo_chat_actions.h"

#include <deque>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/demo/demo_driver.h"
#include "base/slot.h"
#include "webview/webview_test_support.h"

namespace td::ai::demo {
namespace {

using nlohmann::json;
using test::run_async;

struct Call {
  std::string what;
  json args;
};

struct FakeOperations {
  std::vector<Call> calls;
  json injected = json{{"ok", true}, {"mode", "typed"}, {"submitted", true}};
  json conversation = json{{"ok", true}, {"new_conversation", true}};
  json new_chat = json{{"ok", true}, {"steps", json::array({json{{"step", "a"}}, json{{"step", "b"}}})}};
  json remote = json{{"ok", true}, {"toggled", true}};
  json ensured = json{{"ok", true}, {"opened_via", "extension-command"}, {"ready", "ready-input"},
                      {"steps", json::array({json{{"tier", 0}, {"action", "claude-vscode.editor.open (:8821)"}}})}};
  // Page answers per script, in call order; a script without answers fails to find its frame.
  std::map<std::string, std::deque<json>> page;

  DemoChatSteps steps() {
    DemoChatSteps s;
    s.inject = [this](std::string text, bool typed, bool submit, std::uint64_t delay) -> boost::asio::awaitable<json> {
      calls.push_back({"inject", json{text, typed, submit, delay}});
      co_return injected;
    };
    s.eval = [this](base::PortConfig, std::string target, std::optional<std::string> probe, std::string script)
        -> boost::asio::awaitable<std::expected<webview::DemoResult, std::string>> {
      calls.push_back({"eval", json{target, probe ? json(*probe) : json(nullptr), script}});
      auto& answers = page[script];
      if (answers.empty()) co_return std::unexpected(std::string("frame/context not found (target=claude)"));
      json value = answers.front();
      answers.pop_front();
      co_return webview::DemoResult{std::move(value), "ctx=4"};
    };
    s.new_conversation = [this]() -> boost::asio::awaitable<json> {
      calls.push_back({"new_conversation", nullptr});
      co_return conversation;
    };
    s.new_chat_and_send = [this](std::string text, bool typed, bool submit,
                                 std::uint64_t delay) -> boost::asio::awaitable<json> {
      calls.push_back({"new_chat_and_send", json{text, typed, submit, delay}});
      co_return new_chat;
    };
    s.remote_control = [this](std::optional<std::string> name, std::optional<std::int64_t> context,
                              bool enable) -> boost::asio::awaitable<json> {
      calls.push_back({"remote_control", json{name ? json(*name) : json(nullptr),
                                              context ? json(*context) : json(nullptr), enable}});
      co_return remote;
    };
    s.ensure_open = [this]() -> boost::asio::awaitable<json> {
      calls.push_back({"ensure_open", nullptr});
      co_return ensured;
    };
    s.command = [this](std::string command) -> boost::asio::awaitable<void> {
      calls.push_back({"command", command});
      co_return;
    };
    return s;
  }
};

class DemoChatActions : public ::testing::Test {
 protected:
  DemoRun run(const std::string& action, const std::string& text = "who am i and what can i do here?") {
    DemoRun run;
    run.action = action;
    run.text = text;
    mine_ = run_async(run_chat_action(run));
    return run;
  }

  FakeOperations fake_;
  base::ScopedInstall<DemoChatSteps> steps_{demo_chat_steps(), fake_.steps()};
  bool mine_ = false;
};

const std::string kSendProbe = R"(document.querySelector("button[type='submit'][data-permission-mode]"))";
const std::string kInputProbe = R"(document.querySelector("[aria-label='Message input']"))";

TEST_F(DemoChatActions, NamesOfOtherFamiliesAreNotTaken) {
  for (const char* action : {"", "Type", "verify-auth", "highlight-input", "type "}) {
    const DemoRun done = run(action);
    EXPECT_FALSE(mine_) << action;
    EXPECT_TRUE(done.steps.empty()) << action;
    EXPECT_TRUE(done.ok) << action;
  }
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(DemoChatActions, TypeAndTypeSend) {
  struct Case {
    const char* action;
    json injected;
    bool submit;
    const char* label;
    const char* js;
    const char* detail;
    bool ok;
  };
  const Case cases[] = {
      {"type", json{{"ok", true}, {"mode", "typed"}, {"submitted", false}}, false,
       "type prompt into chat (random-typed, no submit)", "POST /claude/inject {typed:true,submit:false}",
       "mode=typed ", true},
      {"type", json{{"ok", false}, {"error", "no eligible input"}}, false,
       "type prompt into chat (random-typed, no submit)", "POST /claude/inject {typed:true,submit:false}", "mode=? ",
       false},
      {"type-send", json{{"ok", true}, {"mode", "typed"}, {"submitted", true}}, true,
       "type prompt + send (random-typed, auto-submit)", "POST /claude/inject {typed:true,submit:true}",
       "mode=typed submitted=true", true},
      {"type-send", json{{"ok", true}, {"mode", "typed"}}, true, "type prompt + send (random-typed, auto-submit)",
       "POST /claude/inject {typed:true,submit:true}", "mode=typed submitted=false", true},
  };
  for (const auto& c : cases) {
    fake_.calls.clear();
    fake_.injected = c.injected;
    const DemoRun done = run(c.action, "  say hi ");
    ASSERT_TRUE(mine_);
    ASSERT_EQ(fake_.calls.size(), 1u);
    EXPECT_EQ(fake_.calls[0].args, (json{"  say hi ", true, c.submit, 50}));
    EXPECT_EQ(done.ok, c.ok) << c.action;
    EXPECT_EQ(done.steps, json::array({api_step(c.label, "claude", std::nullopt, c.js, c.ok, c.detail,
                                                "claude_inject")}))
        << c.action;
  }
}

TEST_F(DemoChatActions, SubmitClicksThenChecksTheBoxElsePressesEnter) {
  struct Case {
    const char* what;
    std::vector<json> clicks, empties, enters;
    std::vector<std::string> labels;
    bool ok;
  };
  const Case cases[] = {
      {"clicked and emptied", {"clicked"}, {true}, {}, {"click submit button", "verify sent (input cleared)"}, true},
      {"disabled button, Enter empties the box", {"disabled"}, {false, true}, {"enter"},
       {"click submit button", "fallback: Enter key"}, true},
      {"clicked but the box kept its text, Enter does not help", {"clicked"}, {false, false}, {"enter"},
       {"click submit button", "fallback: Enter key"}, false},
      {"no Claude page at all: nothing found anywhere", {}, {}, {}, {"click submit button", "fallback: Enter key"},
       false},
  };
  for (const auto& c : cases) {
    fake_.calls.clear();
    fake_.page.clear();
    fake_.page[demo_send_click_js()] = {c.clicks.begin(), c.clicks.end()};
    fake_.page[demo_input_empty_js()] = {c.empties.begin(), c.empties.end()};
    fake_.page[demo_enter_key_js()] = {c.enters.begin(), c.enters.end()};
    const DemoRun done = run("submit");
    ASSERT_EQ(done.steps.size(), c.labels.size()) << c.what;
    for (std::size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(done.steps[i]["step"], c.labels[i]) << c.what;
    EXPECT_EQ(done.ok, c.ok) << c.what;
    // Every evaluation goes to the Claude panel, each with its own probe.
    for (const auto& call : fake_.calls) {
      EXPECT_EQ(call.args[0], "claude");
      EXPECT_EQ(call.args[1], call.args[2] == demo_send_click_js() ? kSendProbe : kInputProbe);
    }
  }
}

TEST_F(DemoChatActions, SubmitDetailsShowTheAnswersKindAndContent) {
  fake_.page[demo_send_click_js()] = {"disabled"};
  fake_.page[demo_input_empty_js()] = {false, true};
  fake_.page[demo_enter_key_js()] = {"enter"};
  const DemoRun done = run("submit");
  EXPECT_EQ(done.steps[0], api_step("click submit button", "claude", kSendProbe, demo_send_click_js(), false,
                                    "String(\"disabled\") (ctx=4)", "primary"));
  EXPECT_EQ(done.steps[1], api_step("fallback: Enter key", "claude", kInputProbe, demo_enter_key_js(), true,
                                    "String(\"enter\")", "keyboard-enter"));
  EXPECT_EQ(debug_value(nullptr), "Null");
  EXPECT_EQ(debug_value(true), "Bool(true)");
  EXPECT_EQ(debug_value(3), "Number(3)");
  EXPECT_EQ(debug_value(json::array({1})), "Array([1])");
}

TEST_F(DemoChatActions, NewChat) {
  DemoRun done = run("new-chat");
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.steps, json::array({api_step("open a new Claude chat", "claude", std::nullopt,
                                              "POST /claude/new-conversation (claude-vscode.newConversation)", true,
                                              "started a fresh conversation", "8821")}));
  fake_.conversation = json{{"ok", false}, {"error", "Failed to start new conversation: timed out"}};
  done = run("new-chat");
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.steps[0]["detail"], "Failed to start new conversation: timed out");
  EXPECT_EQ(done.steps[0]["ok"], false);
}

TEST_F(DemoChatActions, NewChatSendPassesTheOperationsStepsOn) {
  struct Case {
    const char* action;
    std::string text;
    json expected_args;
  };
  const Case cases[] = {
      {"new-chat-send", "   ", json{"who am i and what can i do here?", true, true, 50}},
      {"new-chat-send", " keep my blanks ", json{" keep my blanks ", true, true, 50}},
      {"new-chat-send-instant", "", json{"who am i and what can i do here?", false, true, 0}},
  };
  for (const auto& c : cases) {
    fake_.calls.clear();
    const DemoRun done = run(c.action, c.text);
    ASSERT_EQ(fake_.calls.size(), 1u);
    EXPECT_EQ(fake_.calls[0].args, c.expected_args) << c.action;
    EXPECT_EQ(done.steps, fake_.new_chat["steps"]);
    EXPECT_TRUE(done.ok);
  }
  fake_.new_chat = json{{"ok", false}, {"steps", "not a list"}};
  const DemoRun failed = run("new-chat-send");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.steps.empty());
}

TEST_F(DemoChatActions, RemoteControlAsksForOnWithoutNameOrContext) {
  DemoRun done = run("remote-control");
  EXPECT_EQ(fake_.calls[0].args, (json{nullptr, nullptr, true}));
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.steps, json::array({api_step(
                            "turn on Remote Control (/remote-control)", "claude", std::nullopt,
                            "POST /claude/remote-control \u2192 /claude/inject {text:'/remote-control',submit:true}",
                            true, "submitted=false", "slash-command")}));
  fake_.remote = json{{"ok", false}, {"submitted", true}};
  done = run("remote-control");
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.steps[0]["detail"], "submitted=true");
}

TEST_F(DemoChatActions, EnsureClaudeOpen) {
  // Opened by the extension command: its tier, the ensure step, then the groups merged.
  DemoRun done = run("ensure-claude-open");
  EXPECT_TRUE(done.ok);
  ASSERT_EQ(done.steps.size(), 3u);
  EXPECT_EQ(done.steps[0], json::parse(R"J({"step":"tier 0: claude-vscode.editor.open (:8821)",
    "endpoint":"POST /claude/ensure-open","ok":true,"detail":"","via":"shared",
    "params":{"target":"workbench/claude","find":"(see claude_ensure_open)","js":"(tiered)"}})J"));
  EXPECT_EQ(done.steps[1], api_step("ensure Claude open", "claude", std::nullopt, "claude_ensure_open()", true,
                                    "opened_via=extension-command ready=ready-input",
                                    "shared /claude/ensure-open"));
  EXPECT_EQ(done.steps[2]["step"], "finalize layout (joinAllGroups \u2192 full-width Claude)");
  EXPECT_EQ(done.steps[2]["ok"], true);
  EXPECT_EQ(fake_.calls.back().args, "workbench.action.joinAllGroups");

  // Already open: one tier -1 step and no merge.
  fake_.calls.clear();
  fake_.ensured = json{{"ok", true}, {"opened_via", "already-open"}, {"ready", "ready-input"},
                       {"steps", json::array({json{{"tier", -1}, {"action", "already open: no new tab"}}})}};
  done = run("ensure-claude-open");
  ASSERT_EQ(done.steps.size(), 2u);
  EXPECT_EQ(done.steps[0]["step"], "tier -1: already open: no new tab");
  EXPECT_EQ(done.steps[1]["detail"], "opened_via=already-open ready=ready-input");
  EXPECT_EQ(fake_.calls.size(), 1u);

  // Every tier failed: odd tiers print -1, a false hit fails its step, and nothing is merged.
  fake_.calls.clear();
  fake_.ensured = json{{"ok", false},
                       {"error", "Claude panel not confirmed open after all tiers"},
                       {"steps", json::parse(R"([{"tier":1,"action":"click","hit":false},{"action":"x"},
                         {"tier":18446744073709551615,"hit":"no"},{"tier":2.5,"action":"y","hit":true}])")}};
  done = run("ensure-claude-open");
  EXPECT_FALSE(done.ok);
  ASSERT_EQ(done.steps.size(), 5u);
  const std::vector<std::pair<std::string, bool>> tiers{
      {"tier 1: click", false}, {"tier -1: x", true}, {"tier -1: ", true}, {"tier -1: y", true}};
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    EXPECT_EQ(done.steps[i]["step"], tiers[i].first);
    EXPECT_EQ(done.steps[i]["ok"], tiers[i].second);
  }
  EXPECT_EQ(done.steps[4]["detail"], "opened_via=- ready=-");
  EXPECT_EQ(done.steps[4]["ok"], false);
  EXPECT_EQ(fake_.calls.size(), 1u);
}

}  // namespace
}  // namespace td::ai::demo
