// The demo driver's chat actions with the editor where it answers: the Claude panel (context 4)
// and the workbench on the frame bus, and the editor's commands at the stand-in editor extension
// over loopback HTTP. Covered: the step each action records, how it reads the operations' answers,
// and when it clears the overall flag.

#include "ai/demo/demo_chat_actions.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_inject.h"
#include "ai/claude/claude_new_chat.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_remote_control.h"
#include "ai/claude/claude_chat_routes.h"
#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "ai/inject/typist.h"
#include "ai/pages/esm_scripts.h"
#include "base/port_config.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "demo_editor.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai::demo {
namespace {

using nlohmann::json;
using testing::DemoFrames;
using Reply = DemoFrames::Reply;

// Context numbers as the frame bus knows them. The first panel is there from the start; the second
// appears only when a test has the editor open a conversation.
constexpr std::int64_t kPanel = 4;
constexpr std::int64_t kNewPanel = 6;

// The start of a script built as a function applied to its arguments (none of which has a parenthesis).
std::string head_of(const std::string& script) { return script.substr(0, script.rfind('(')); }

// The typing pass, whatever its text and switches: what two passes of different texts share.
bool is_typing(const std::string& script) {
  // Two scripts are built with every argument different, and what they share up to the first
  // difference is the head. It is worked out once and needs no copy of the script's text here.
  static const std::string head = [] {
    const std::string one = claude_inject_build_js("\"a\"", false, false, 0);
    const std::string other = claude_inject_build_js("\"b\"", true, true, 1);
    return one.substr(0, std::ranges::mismatch(one, other).in1 - one.begin());
  }();
  return script.starts_with(head);
}
bool is_audit(const std::string& script) {
  // The last opening parenthesis starts the arguments, so cutting there leaves the function
  // whatever prefix it is applied to.
  static const std::string head = head_of(esm_census_js(""));
  return script.starts_with(head);
}

// The Claude panels as the chat actions' operations read them: a focused compose box, the typing
// pass's answer, the send button's and the box's answers in the order the page gives them, the
// Remote Control state and whether the panel is ready. A conversation opened by the editor
// appears as a new panel (context 6) once the frames were looked over before it.
struct ChatPanel {
  // Held both by answer and by tests that change the fields, since scripts are answered while a
  // run is under way on other threads.
  std::mutex lock;
  json typed = json{{"ok", true}, {"mode", "typed"}, {"submitted", true}};
  bool rc_on = false;
  // The ready probe's successive answers; the last one stays.
  std::deque<std::string> ready = {"ready-input"};
  bool new_page_after_open = false;
  // Counts the first panel's compose looks while new_page_after_open is set; a test that wants the
  // new panel again must set it back to zero.
  int compose_looks = 0;
  // The submit scripts' answers per script, in call order; a page without any has no Claude page.
  std::map<std::string, std::deque<json>> page;

  // The page counts as present only while some script has an answer left. The probe for a script
  // comes before its answer is taken, so the last answer is still reachable.
  bool has_page() const {
    return std::ranges::any_of(page, [](const auto& entry) { return !entry.second.empty(); });
  }

  // Scripts are recognised by their exact text or their head. A script that is not known gets an
  // empty object, which the operations read as nothing found, for example for the clicks in the
  // workbench.
  Reply answer(std::int64_t context, const std::string& script) {
    std::lock_guard guard(lock);
    const bool panel = context != DemoFrames::kWorkbench;
    if (script == claude_inject_census_js()) return panel ? R"({"vi":1,"foc":true})" : "";
    if (script == claude_webview_identity_js()) return panel ? R"({"claude":true,"input":true})" : "";
    if (is_typing(script)) return panel ? Reply::of(typed) : "";
    if (is_audit(script)) return fmt::format(R"({{"with_prefix":{}}})", panel ? 1 : 0);
    if (script == claude_contexts_compose_script()) {
      if (!panel) return "{}";
      // The counter is raised after the comparison, so the first look sees only the old panel and
      // the second one adds the new panel. The operation therefore has a list from before and can
      // tell which context is new.
      if (context == kPanel && new_page_after_open && compose_looks++ == 1) {
        DemoFrames::current().set_panels({kPanel, kNewPanel});
      }
      return R"({"hasInput":true,"compose":""})";
    }
    if (script == claude_rc_probe_js()) return panel ? Reply::of(json{{"has", true}, {"on", rc_on}}) : R"({"skip":true})";
    if (script == claude_panel_ready_js()) {
      if (!panel) return "";
      const std::string now = ready.front();
      // An answer is used up only while another follows, so the last one goes on for as long as
      // the operation asks. The queue must never be empty, because its front is read first.
      if (ready.size() > 1) ready.pop_front();
      return now;
    }
    if (script == R"(document.querySelector("button[type='submit'][data-permission-mode]"))" ||
        script == R"(document.querySelector("[aria-label='Message input']"))") {
      // The probes say which frame holds the Claude page. The workbench always says null, so the
      // scripts that follow can go only to a panel.
      return panel && has_page() ? "true" : "null";
    }
    if (const auto found = page.find(script); found != page.end()) {
      // The workbench returns before anything is taken, so it can't use up an answer meant for the
      // panel.
      if (!panel || found->second.empty()) return "";
      json value = found->second.front();
      found->second.pop_front();
      return Reply::of(value);
    }
    return "{}";
  }
};

class DemoChatActions : public testing::ClaudeEditorTest {
 protected:
  // The base class is set up first, then the frames are put back to one panel and given this
  // test's answers.
  void SetUp() override {
    ClaudeEditorTest::SetUp();
    DemoFrames::current().reset({kPanel});
    // The handler holds a pointer to this fixture, so it may be called only while the fixture
    // lives.
    DemoFrames::current().answer(
        [this](std::int64_t context, const std::string& script) { return panel_.answer(context, script); });
  }
  void TearDown() override {
    ClaudeEditorTest::TearDown();
    DemoFrames::current().reset();
  }

  DemoRun run(const std::string& action, const std::string& text = "who am i and what can i do here?") {
    DemoRun run;
    run.driver = &driver_;
    run.ports = base::get_runtime_ports();
    run.action = action;
    run.text = text;
    // The call blocks until the action has ended, so the run can be handed over as a local and
    // returned with its steps filled in. Whether the action was recognised goes into mine_.
    mine_ = boost::asio::co_spawn(base::task_executor(), run_chat_action(run), boost::asio::use_future).get();
    return run;
  }

  // The commands the editor extension was sent, by name.
  std::vector<std::string> commands() const {
    // The list grows over the whole test. Tests that run more than one action note its size first
    // and look only at what was added.
    std::vector<std::string> out;
    for (const json& request : ext_->requests_to("/command")) out.push_back(request["body"].value("command", ""));
    return out;
  }
  // The typing passes the frames were sent, each with the frames it went to.
  static std::vector<std::pair<std::string, std::vector<std::int64_t>>> typings() {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> out;
    for (const std::string& script : DemoFrames::current().scripts()) {
      if (is_typing(script)) {
        // A script sent twice gives two entries here, so a test that expects one pass also notices
        // a repeated one.
        for (const auto& ids : DemoFrames::current().sends_of(script)) out.emplace_back(script, ids);
        break;
      }
    }
    return out;
  }

  ChatPanel panel_;
  testing::OnDemoFrames frames_;
  // The driver's panel and chats look again a moment apart.
  ClaudePanel claude_panel_{{.clock = base::system_clock(),
                             .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()},
                            {.panel = {.settle = std::chrono::milliseconds(1),
                                       .activity_settle = std::chrono::milliseconds(1)}}};
  // Both operations look at most twelve times, a millisecond apart, so a state that never comes
  // costs a test a few milliseconds and not the usual wait.
  ClaudeChats chats_{{.clock = base::system_clock(), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()},
                     {.new_chat = {.poll_every = std::chrono::milliseconds(1), .polls = 12},
                      .remote_control = {.confirm_every = std::chrono::milliseconds(1), .confirms = 12}}};
  // Declared after the panel and the chats it is given, so they are built before it and destroyed
  // after it.
  DemoDriver driver_{{.calls = {}, .clock = base::system_clock(), .panel = claude_panel_, .chats = chats_}};
  bool mine_ = false;
};

// Both probes must match the texts in ChatPanel::answer to the letter. With any difference the
// page would answer with an empty object and no frame would be picked.
const std::string kSendProbe = R"(document.querySelector("button[type='submit'][data-permission-mode]"))";
const std::string kInputProbe = R"(document.querySelector("[aria-label='Message input']"))";

TEST_F(DemoChatActions, NamesOfOtherFamiliesAreNotTaken) {
  // Names are compared exactly, so a capital letter or a trailing blank makes a name unknown. Such
  // a run comes back untouched, with ok still true, which leaves it to the other families.
  for (const char* action : {"", "Type", "verify-auth", "highlight-input", "type "}) {
    const DemoRun done = run(action);
    EXPECT_FALSE(mine_) << action;
    EXPECT_TRUE(done.steps.empty()) << action;
    EXPECT_TRUE(done.ok) << action;
  }
  EXPECT_TRUE(DemoFrames::current().scripts().empty());
  EXPECT_TRUE(commands().empty());
}

TEST_F(DemoChatActions, TypeAndTypeSend) {
  struct Case {
    const char* action;
    json typed;
    bool submit;
    const char* label;
    const char* js;
    const char* detail;
    bool ok;
  };
  // A missing mode is shown as "?" and a missing submitted as false. The result follows the
  // answer's ok alone, so the last case succeeds although nothing was reported as sent.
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
    SCOPED_TRACE(c.typed.dump());
    // Forgets the earlier case's scripts, so that exactly one pass can be expected below.
    DemoFrames::current().forget_sent();
    {
      // The guard must be gone before the action runs. The answers take the same lock, and the
      // test would wait for ever on a run that waits for it.
      std::lock_guard guard(panel_.lock);
      panel_.typed = c.typed;
    }
    const DemoRun done = run(c.action, "  say hi ");
    ASSERT_TRUE(mine_);
    // One typing pass, into the focused panel only, of the text as given, typed, 50 ms a key.
    const auto passes = typings();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].first, claude_inject_build_js(js_text_literal("  say hi "), true, c.submit, 50));
    EXPECT_EQ(passes[0].second, std::vector<std::int64_t>{kPanel});
    EXPECT_EQ(done.ok, c.ok) << c.action;
    EXPECT_EQ(done.steps, json::array({api_step(c.label, "claude", std::nullopt, c.js, c.ok, c.detail,
                                                "claude_inject")}))
        << c.action;
  }
}

TEST_F(DemoChatActions, SubmitClicksThenChecksTheBoxElsePressesEnter) {
  struct Case {
    const char* what;
    // The answers for each script in call order. The box is asked once after the click and, if it
    // still held text, once more after Enter, which is why empties has up to two entries.
    std::vector<json> clicks, empties, enters;
    std::vector<std::string> labels;
    bool ok;
  };
  // In the second case the button is disabled and the box answers false, then Enter is pressed and
  // the box answers true, so the run succeeds. The check after the click gets a step of its own
  // only when it succeeds; otherwise the Enter step takes its place.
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
    SCOPED_TRACE(c.what);
    DemoFrames::current().forget_sent();
    {
      std::lock_guard guard(panel_.lock);
      // Answers an earlier case left unused would otherwise still make the page count as present.
      panel_.page.clear();
      panel_.page[demo_send_click_js()] = {c.clicks.begin(), c.clicks.end()};
      panel_.page[demo_input_empty_js()] = {c.empties.begin(), c.empties.end()};
      panel_.page[demo_enter_key_js()] = {c.enters.begin(), c.enters.end()};
    }
    const DemoRun done = run("submit");
    ASSERT_EQ(done.steps.size(), c.labels.size());
    for (std::size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(done.steps[i]["step"], c.labels[i]);
    EXPECT_EQ(done.ok, c.ok);
    // Every evaluation goes to the Claude panel, each picked by its own probe.
    for (const std::string& script : {demo_send_click_js(), demo_input_empty_js(), demo_enter_key_js()}) {
      for (const auto& ids : DemoFrames::current().sends_of(script)) EXPECT_EQ(ids, std::vector<std::int64_t>{kPanel});
    }
    const std::size_t input_scripts = DemoFrames::current().sends_of(demo_input_empty_js()).size() +
                                      DemoFrames::current().sends_of(demo_enter_key_js()).size();
    // With a page, each script is preceded by one probe, so the counts must be equal. Without one
    // only the probes go out: one for the click and three for the box, its check, the Enter key
    // and its second check.
    if (!c.clicks.empty()) {
      EXPECT_EQ(DemoFrames::current().sends_of(kSendProbe).size(),
                DemoFrames::current().sends_of(demo_send_click_js()).size());
      EXPECT_EQ(DemoFrames::current().sends_of(kInputProbe).size(), input_scripts);
    } else {
      EXPECT_EQ(DemoFrames::current().sends_of(kSendProbe).size(), 1u);
      EXPECT_EQ(DemoFrames::current().sends_of(kInputProbe).size(), 3u);
      EXPECT_EQ(input_scripts, 0u);
    }
  }
}

TEST_F(DemoChatActions, SubmitDetailsShowTheAnswersKindAndContent) {
  {
    std::lock_guard guard(panel_.lock);
    panel_.page[demo_send_click_js()] = {"disabled"};
    panel_.page[demo_input_empty_js()] = {false, true};
    panel_.page[demo_enter_key_js()] = {"enter"};
  }
  const DemoRun done = run("submit");
  ASSERT_EQ(done.steps.size(), 2u);
  // The click's detail names the context it went to, here 4. The Enter step below shows the answer
  // alone.
  EXPECT_EQ(done.steps[0], api_step("click submit button", "claude", kSendProbe, demo_send_click_js(), false,
                                    "String(\"disabled\") (ctx=4)", "primary"));
  EXPECT_EQ(done.steps[1], api_step("fallback: Enter key", "claude", kInputProbe, demo_enter_key_js(), true,
                                    "String(\"enter\")", "keyboard-enter"));
  // Without a Claude page, the click's detail is why no frame was found.
  {
    std::lock_guard guard(panel_.lock);
    panel_.page.clear();
  }
  const DemoRun lost = run("submit");
  ASSERT_EQ(lost.steps.size(), 2u);
  // With no frame found the answer is null, and the brackets hold the reason instead of a context.
  // Only the beginning is compared.
  EXPECT_TRUE(lost.steps[0]["detail"].get<std::string>().starts_with("Null (")) << lost.steps[0]["detail"];
  EXPECT_EQ(lost.steps[1]["detail"], "Null");
  // The details show a value as its JSON kind with the content in brackets, and null as the bare
  // word.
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
  EXPECT_EQ(commands(), std::vector<std::string>{"claude-vscode.newConversation"});

  const std::string refusal = R"({"ok":false,"error":"timed out"})";
  // The refusal comes with status 200, so only the ok field in the body tells it from success. The
  // whole body is then quoted in the detail.
  ext_->behave("/command", {{"status", 200}, {"body", refusal}});
  done = run("new-chat");
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.steps[0]["detail"],
            "Failed to start new conversation: velk-vscode refused claude-vscode.newConversation: " + refusal);
  EXPECT_EQ(done.steps[0]["ok"], false);
}

TEST_F(DemoChatActions, NewChatSendPassesTheOperationsStepsOn) {
  struct Case {
    const char* action;
    std::string text;
    std::string typed_text;
    bool typed;
    std::uint64_t delay;
  };
  // A text of blanks only is replaced by the standard prompt, but any other text keeps its outer
  // blanks. The instant action differs just in how it types: not key by key, and with no delay.
  const Case cases[] = {
      {"new-chat-send", "   ", "who am i and what can i do here?", true, 50},
      {"new-chat-send", " keep my blanks ", " keep my blanks ", true, 50},
      {"new-chat-send-instant", "", "who am i and what can i do here?", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + std::string(":") + c.text);
    DemoFrames::current().forget_sent();
    // The case before has added the second panel. It must be gone again, or it wouldn't be new
    // when this conversation opens.
    DemoFrames::current().set_panels({kPanel});
    {
      std::lock_guard guard(panel_.lock);
      panel_.new_page_after_open = true;
      panel_.compose_looks = 0;
    }
    const std::size_t before = commands().size();
    const DemoRun done = run(c.action, c.text);
    // The editor opened the conversation and the message went into its new page only, sent.
    EXPECT_EQ(commands().size(), before + 1);
    EXPECT_EQ(commands().back(), "claude-vscode.newConversation");
    const auto passes = typings();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].first, claude_inject_build_js(js_text_literal(c.typed_text), c.typed, true, c.delay));
    // The old panel is still there and has a compose box too, so this shows that the message
    // didn't go to the wrong conversation.
    EXPECT_EQ(passes[0].second, std::vector<std::int64_t>{kNewPanel});
    // The operation's own steps, as they are.
    ASSERT_EQ(done.steps.size(), 2u) << done.steps.dump();
    EXPECT_EQ(done.steps[0]["step"], "open new Claude conversation");
    EXPECT_EQ(done.steps[0]["ok"], true);
    EXPECT_EQ(done.steps[1]["step"], "type + send the message");
    EXPECT_EQ(done.steps[1]["detail"], "mode=typed submitted=true");
    EXPECT_TRUE(done.ok);
  }
  // The editor opens no conversation: its one step, and nothing typed.
  DemoFrames::current().forget_sent();
  // With the command refused there is no new page to type into, so the operation must stop after
  // its first step and not fall back to the old panel.
  ext_->behave("/command", {{"status", 200}, {"body", R"({"ok":false,"error":"no editor window"})"}});
  const DemoRun failed = run("new-chat-send");
  EXPECT_FALSE(failed.ok);
  ASSERT_EQ(failed.steps.size(), 1u);
  EXPECT_EQ(failed.steps[0]["step"], "open new Claude conversation");
  EXPECT_EQ(failed.steps[0]["ok"], false);
  EXPECT_TRUE(typings().empty());
}

TEST_F(DemoChatActions, RemoteControlAsksForOnWithoutNameOrContext) {
  // The detail reads submitted=false in each of the three runs below, the successful ones
  // included, so only ok tells them apart.
  const json step = api_step("turn on Remote Control (/remote-control)", "claude", std::nullopt,
                             "POST /claude/remote-control \u2192 /claude/inject {text:'/remote-control',submit:true}",
                             true, "submitted=false", "slash-command");
  // Already on: nothing is typed.
  {
    std::lock_guard guard(panel_.lock);
    // The state is read before anything is typed, so a panel that is already on counts as success
    // at once.
    panel_.rc_on = true;
  }
  DemoRun done = run("remote-control");
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.steps, json::array({step}));
  EXPECT_TRUE(typings().empty());

  // Off: the bare command, typed at once and sent into the focused panel, which then shows it on.
  {
    std::lock_guard guard(panel_.lock);
    panel_.rc_on = false;
    panel_.typed = json{{"ok", true}, {"mode", "instant"}, {"submitted", true}};
  }
  // The typing pass itself switches the state on, as the panel would after taking the command, so
  // the looks that confirm it succeed.
  DemoFrames::current().answer([this](std::int64_t context, const std::string& script) {
    if (is_typing(script) && context == kPanel) {
      // This guard ends with its block, before the panel's own answer takes the same lock. A
      // std::mutex can't be locked twice by one thread.
      std::lock_guard guard(panel_.lock);
      panel_.rc_on = true;
    }
    return panel_.answer(context, script);
  });
  done = run("remote-control");
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.steps, json::array({step}));
  auto passes = typings();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].first, claude_inject_build_js(js_text_literal("/remote-control"), false, true, 0));
  EXPECT_EQ(passes[0].second, std::vector<std::int64_t>{kPanel});

  // Off, and the panel takes the command but does not send it.
  DemoFrames::current().forget_sent();
  {
    std::lock_guard guard(panel_.lock);
    panel_.rc_on = false;
    // The wrapped handler is still in place and switches the state on during typing. The failure
    // thus comes from submitted being false and not from the state.
    panel_.typed = json{{"ok", true}, {"mode", "instant"}, {"submitted", false}};
  }
  done = run("remote-control");
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.steps[0]["ok"], false);
  EXPECT_EQ(done.steps[0]["detail"], "submitted=false");
}

TEST_F(DemoChatActions, EnsureClaudeOpen) {
  // Opened by the extension command: its tier, the ensure step, then the groups merged.
  {
    std::lock_guard guard(panel_.lock);
    // The first look finds no ready panel, which makes the operation open one, and the second
    // finds it ready. That last answer stays, so the next run sees the panel as already open.
    panel_.ready = {"", "ready-input"};
  }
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
  // Merging the groups comes last, once the panel is ready.
  EXPECT_EQ(commands(), std::vector<std::string>({"claude-vscode.editor.open", "workbench.action.joinAllGroups"}));

  // Already open: one tier -1 step and no merge.
  std::size_t before = commands().size();
  done = run("ensure-claude-open");
  ASSERT_EQ(done.steps.size(), 2u);
  EXPECT_EQ(done.steps[0]["step"], "tier -1: already open: no new tab");
  EXPECT_EQ(done.steps[1]["detail"], "opened_via=already-open ready=ready-input");
  EXPECT_EQ(commands().size(), before);

  // Every tier failed: a missed click fails its step, and nothing is merged.
  {
    std::lock_guard guard(panel_.lock);
    // A single empty answer that stays, so no tier ever finds the panel ready and each of them is
    // tried.
    panel_.ready = {""};
  }
  before = commands().size();
  done = run("ensure-claude-open");
  EXPECT_FALSE(done.ok);
  ASSERT_EQ(done.steps.size(), 6u);
  // A step's ok says whether its own command or click went through, not whether the panel opened:
  // tiers 0 and 2 are true because the editor accepted their commands, yet the run fails.
  const std::vector<std::pair<std::string, bool>> tiers{
      {"tier 0: claude-vscode.editor.open (:8821)", true},
      {"tier 1: click 'Claude Code: Open'", false},
      {"tier 2: open scratch tab (newUntitledFile) \u2192 retry open-button", true},
      {"tier 3: click Claude activity-bar icon", false},
      {"tier 3: click '+ New session'", false}};
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    EXPECT_EQ(done.steps[i]["step"], tiers[i].first);
    EXPECT_EQ(done.steps[i]["ok"], tiers[i].second);
  }
  // The dashes stand for no way of opening and no ready state.
  EXPECT_EQ(done.steps[5]["detail"], "opened_via=- ready=-");
  EXPECT_EQ(done.steps[5]["ok"], false);
  const std::vector<std::string> sent = commands();
  // Only the commands added by this run are compared. The merge isn't among them, since there is
  // no panel to give the full width to.
  EXPECT_EQ(std::vector<std::string>(sent.begin() + before, sent.end()),
            std::vector<std::string>({"claude-vscode.editor.open", "workbench.action.files.newUntitledFile"}));
}

}  // namespace
}  // namespace td::ai::demo
