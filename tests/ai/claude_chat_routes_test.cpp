// A new Claude chat with its first message and Remote Control: the two routes' readings of their
// bodies over real HTTP, and each operation's road with the editor where it really answers: the
// stand-in editor extension over loopback HTTP takes the new-conversation command, and the
// workbench and the Claude conversation frames answer the page scripts on the frame bus.

#include "ai/claude/claude_chat_routes.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_inject.h"
#include "ai/claude/claude_new_chat.h"
#include "ai/claude/claude_remote_control.h"
#include "ai/claude/scripts.h"
#include "ai/inject/typist.h"
#include "base/slot.h"
#include "claude_tab_editor.h"
#include "control/dispatch_harness.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/editor_front.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

// The context id the workbench answers from.
constexpr std::int64_t kWorkbench = 100;

const std::string kSkip = R"({"skip":true})";

// What one typing script asked the page for, read back from its text.
struct Injection {
  std::string text;
  bool typed = false;
  bool submit = false;
  std::uint64_t delay_ms = 0;  // as the page gets it: no pause reaches it as 1 ms
  std::optional<std::int64_t> context;  // none: the one-textbox injector's census chose the frame
  std::int64_t frame = 0;               // the frame it was typed into
  std::string script;
};

// The typing script is the typing function called with (prompt literal, typed, submit, pause):
// its arguments read back, or none for any other script. The finder's wrapper closes the call
// with `tail`, so the text between the wrapper's head and it is the argument list.
std::optional<Injection> typing_in(const std::string& script) {
  static const std::string tail = ");\n})()";
  static const std::string bare = claude_with_finder(claude_inject_type_script_source(), "");
  static const std::string head = bare.substr(0, bare.size() - tail.size());
  if (script.size() < head.size() + tail.size() || !script.starts_with(head) || !script.ends_with(tail)) {
    return std::nullopt;
  }
  const std::string args = script.substr(head.size(), script.size() - head.size() - tail.size());
  // The prompt literal may hold commas, so the three plain arguments are taken from the end.
  const auto delay_at = args.rfind(',');
  const auto submit_at = delay_at == std::string::npos || delay_at == 0 ? delay_at : args.rfind(',', delay_at - 1);
  const auto typed_at =
      submit_at == std::string::npos || submit_at == 0 ? std::string::npos : args.rfind(',', submit_at - 1);
  if (typed_at == std::string::npos) return std::nullopt;
  const json prompt = json::parse(args.substr(0, typed_at), nullptr, false);
  if (!prompt.is_string()) return std::nullopt;
  Injection injection;
  injection.text = prompt.get<std::string>();
  injection.typed = args.substr(typed_at + 1, submit_at - typed_at - 1) == "true";
  injection.submit = args.substr(submit_at + 1, delay_at - submit_at - 1) == "true";
  injection.delay_ms = std::stoull(args.substr(delay_at + 1));
  injection.script = script;
  return injection;
}

// The editor's frames on the frame bus: the workbench at code-server's address, which the
// workbench search finds and which answers every other script as a page without a Claude chat,
// and the Claude conversation frames, each script answered from the test's tables. A script sent
// to given frames reaches only those. Every script and its frames are kept.
struct ChatFrames {
  std::mutex lock;
  std::string workbench_url;
  // What each listing of the frames with a Claude compose box answers, in call order; the last
  // one repeats.
  std::deque<ComposeContexts> listings;
  // The conversations with a visible message box, as the census and a frame's identity tell.
  std::set<std::int64_t> chats;
  std::optional<std::int64_t> focused;  // the one whose box has the focus
  // The page's answer to the typing script.
  json typed;
  // The Remote Control probe's answers per read, in call order; the last one repeats.
  std::deque<std::vector<webview::ContextAnswer>> probes;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> sent;

  // The bus's evaluator is a plain function, so what the frames answer lives here, one test at a time.
  static ChatFrames& current() {
    static ChatFrames frames;
    return frames;
  }
  void reset(std::string workbench) {
    std::lock_guard guard(lock);
    workbench_url = std::move(workbench);
    listings = {ComposeContexts{}};
    // Every frame the tests name is a conversation with a box; the census finds 7 focused.
    chats = {-2, 3, 4, 5, 6, 7, 11};
    focused = 7;
    typed = json{{"ok", true}, {"mode", "typed"}, {"submitted", true}};
    probes = {{}};
    sent.clear();
  }
  void forget_sent() {
    std::lock_guard guard(lock);
    sent.clear();
  }

  // The typing scripts the frames were given, in order.
  std::vector<Injection> injections() {
    std::lock_guard guard(lock);
    std::vector<Injection> out;
    bool census = false;
    for (const auto& [script, ids] : sent) {
      if (script == claude_inject_census_js()) census = true;
      auto injection = typing_in(script);
      if (!injection) continue;
      injection->frame = ids.empty() ? -1 : ids.front();
      if (!census) injection->context = injection->frame;
      census = false;
      out.push_back(std::move(*injection));
    }
    return out;
  }
  // How often the compose frames were listed before the one-textbox injector's census (all
  // listings when it never ran).
  int listed() {
    std::lock_guard guard(lock);
    int count = 0;
    for (const auto& [script, ids] : sent) {
      if (script == claude_inject_census_js()) break;
      if (script == claude_contexts_compose_script()) ++count;
    }
    return count;
  }
  std::size_t count_of(const std::string& script) {
    std::lock_guard guard(lock);
    return std::ranges::count(sent, script, &std::pair<std::string, std::vector<std::int64_t>>::first);
  }
  // The frames each Remote Control read asked.
  std::vector<std::vector<std::int64_t>> probed() {
    std::lock_guard guard(lock);
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& [script, ids] : sent) {
      if (script == claude_rc_probe_js()) out.push_back(ids);
    }
    return out;
  }

  std::string workbench_answer(const std::string& script) const {
    if (script == "location.href") return workbench_url;
    if (script == claude_rc_probe_js()) return kSkip;
    return "{}";
  }

  std::vector<webview::ContextAnswer> chat_answers(const std::string& script) {
    std::vector<webview::ContextAnswer> out;
    if (script == claude_contexts_compose_script()) {
      const ComposeContexts listed = listings.front();
      if (listings.size() > 1) listings.pop_front();
      for (const auto& [context, compose] : listed) {
        out.push_back({context, json{{"hasInput", true}, {"compose", compose}}.dump()});
      }
    } else if (script == claude_rc_probe_js()) {
      out = probes.front();
      if (probes.size() > 1) probes.pop_front();
    } else if (script == claude_inject_census_js()) {
      for (const std::int64_t context : chats) {
        out.push_back({context, json{{"vi", 1}, {"foc", focused == context}}.dump()});
      }
    } else if (script == claude_webview_identity_js()) {
      for (const std::int64_t context : chats) out.push_back({context, R"({"claude":true,"input":true})"});
    } else if (typing_in(script)) {
      for (const std::int64_t context : chats) out.push_back({context, typed.dump()});
    }
    return out;
  }

  static boost::asio::awaitable<std::vector<webview::FrameEval>> evaluate(std::string script,
                                                                          std::vector<std::int64_t> ids,
                                                                          std::uint64_t) {
    ChatFrames& self = current();
    std::vector<webview::FrameEval> frames;
    {
      std::lock_guard guard(self.lock);
      self.sent.emplace_back(script, ids);
      frames.push_back(testing::workbench_answer_at(self.workbench_url, self.workbench_answer(script), kWorkbench));
      for (auto& [context, value] : self.chat_answers(script)) {
        const std::string origin = fmt::format("vscode-webview://claude-{}", context);
        frames.push_back({.origin = origin, .url = origin + "/index.html?id=claude", .value = std::move(value),
                          .ctx = context, .ok = true});
      }
    }
    if (!ids.empty()) {
      std::erase_if(frames,
                    [&](const webview::FrameEval& frame) { return std::ranges::find(ids, frame.ctx) == ids.end(); });
    }
    co_return frames;
  }
};

std::string probe(bool has, json on, bool off, std::string url = "") {
  return json{{"has", has}, {"on", std::move(on)}, {"off", off}, {"url", std::move(url)}}.dump();
}
const std::string kLink = "https://claude.ai/code/session_01AbC-d_e";

class ClaudeChat : public testing::ClaudeEditorTest {
 protected:
  void SetUp() override {
    ClaudeEditorTest::SetUp();
    frames().reset(testing::ClaudeEditorFrames::at_code_server().workbench_url);
    frame_bus_.emplace(td::test::frame_bus_slot(), td::test::editor_frame_bus(&ChatFrames::evaluate));
    harness_.emplace();
    install_claude_chat_routes(chats_);
  }
  void TearDown() override {
    harness_.reset();
    ClaudeEditorTest::TearDown();
    frame_bus_.reset();
    frames().reset({});
  }

  json post(const std::string& path, std::optional<std::string> body) {
    const test::Reply reply = harness_->send("POST", path, std::move(body));
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");
    return answer;
  }

  ChatFrames& frames() { return ChatFrames::current(); }
  // How often the extension was asked for a new conversation.
  std::size_t conversations() const {
    std::size_t count = 0;
    for (const json& request : ext_->requests_to("/command")) {
      if (request["body"].value("command", "") == "claude-vscode.newConversation") ++count;
    }
    return count;
  }
  void set_listings(std::deque<ComposeContexts> listings) {
    std::lock_guard guard(frames().lock);
    frames().listings = std::move(listings);
  }
  void set_typed(json answer) {
    std::lock_guard guard(frames().lock);
    frames().typed = std::move(answer);
  }
  void set_probes(std::deque<std::vector<webview::ContextAnswer>> probes) {
    std::lock_guard guard(frames().lock);
    frames().probes = std::move(probes);
  }
  void set_chats(std::set<std::int64_t> chats, std::optional<std::int64_t> focused) {
    std::lock_guard guard(frames().lock);
    frames().chats = std::move(chats);
    frames().focused = focused;
  }

  json new_chat(std::string text, bool typed, bool submit, std::uint64_t delay_ms) {
    return run_async(claude_new_chat_and_send(chats_.frames(), chats_.extension(), std::move(text), typed, submit, delay_ms, chats_.options().new_chat,
                                              chats_.clock()));
  }
  json remote_control(std::optional<std::string> name, std::optional<std::int64_t> context, bool enable) {
    return run_async(claude_remote_control(chats_.frames(), std::move(name), context, enable, chats_.options().remote_control,
                                           chats_.clock()));
  }

  std::optional<base::ScopedInstall<webview::FrameBus>> frame_bus_;
  // The routes' owner, its looks for a new page and its confirming reads a millisecond apart.
  ClaudeChats chats_{{.clock = base::system_clock(), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()},
                     {.new_chat = NewChatTiming{.poll_every = std::chrono::milliseconds(1)},
                      .remote_control = RemoteControlTiming{.confirm_every = std::chrono::milliseconds(1)}}};
  std::optional<test::DispatchHarness> harness_;
};

TEST_F(ClaudeChat, NewChatRouteRefusesAMissingOrEmptyText) {
  const json refusal = json{{"ok", false}, {"error", "missing 'text' (or 'message')"}};
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(), std::optional<std::string>("not json"), std::optional<std::string>("{}"),
        std::optional<std::string>(R"({"text":"","message":"hello"})"),
        std::optional<std::string>(R"({"text":5,"message":"hello"})"),
        std::optional<std::string>(R"({"text":null,"message":"hello"})"),
        std::optional<std::string>(R"({"message":""})"), std::optional<std::string>(R"(["hello"])")}) {
    EXPECT_EQ(post("/claude/new-chat-and-send", body), refusal) << body.value_or("(no body)");
  }
  EXPECT_EQ(conversations(), 0u);
  EXPECT_TRUE(frames().injections().empty());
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
    frames().forget_sent();
    set_listings({ComposeContexts{}, ComposeContexts{{4, ""}}});
    const json answer = post("/claude/new-chat-and-send", std::string(c.body));
    const auto injections = frames().injections();
    ASSERT_EQ(injections.size(), 1u) << c.body;
    const Injection& typed = injections.front();
    EXPECT_EQ(typed.text, c.text) << c.body;
    EXPECT_EQ(typed.typed, c.typed) << c.body;
    EXPECT_EQ(typed.submit, c.submit) << c.body;
    EXPECT_EQ(typed.delay_ms, c.delay) << c.body;
    EXPECT_EQ(typed.context, std::optional<std::int64_t>(4)) << c.body;
    EXPECT_EQ(typed.script, claude_inject_build_js(js_text_literal(c.text), c.typed, c.submit, c.delay)) << c.body;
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
  set_listings({ComposeContexts{{3, "draft"}}, ComposeContexts{{3, "draft"}}, ComposeContexts{{3, "draft"}},
                ComposeContexts{{3, "draft"}, {11, ""}, {6, ""}}});
  const json answer = new_chat("hello", true, true, 20);
  const auto injections = frames().injections();
  ASSERT_EQ(injections.size(), 1u);
  EXPECT_EQ(injections[0].context, std::optional<std::int64_t>(11));
  EXPECT_EQ(injections[0].script, claude_inject_build_js(js_text_literal("hello"), true, true, 20));
  EXPECT_EQ(frames().listed(), 4);
  EXPECT_EQ(conversations(), 1u);
  EXPECT_EQ(answer, json::parse(R"J({"ok":true,"error":null,"text":"hello","typed":true,"submit":true,"steps":[
    {"step":"open new Claude conversation","ok":true,"detail":"started a fresh conversation",
     "via":"claude-vscode.newConversation (8821)"},
    {"step":"type + send the message","ok":true,"detail":"mode=typed submitted=true","via":"claude_inject"}]})J"));
}

TEST_F(ClaudeChat, NewChatThatDidNotOpenTypesNothing) {
  const std::string refusal = R"({"ok":false,"error":"extension did not answer"})";
  ext_->behave("/command", {{"commands", {{"claude-vscode.newConversation", {{"status", 200}, {"body", refusal}}}}}});
  const std::string failed =
      "Failed to start new conversation: velk-vscode refused claude-vscode.newConversation: " + refusal;
  const json answer = new_chat("hello", true, true, 50);
  EXPECT_EQ(conversations(), 1u);
  EXPECT_TRUE(frames().injections().empty());
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "No new conversation opened, so nothing was typed: " + failed);
  ASSERT_EQ(answer["steps"].size(), 1u);
  EXPECT_EQ(answer["steps"][0]["detail"], failed);
  EXPECT_EQ(answer["steps"][0]["ok"], false);
}

TEST_F(ClaudeChat, WithoutANewPageTheOneTextboxInjectorDecides) {
  // Nothing new in any of the 12 polls; two conversations show a box and neither has the focus.
  set_listings({ComposeContexts{{3, ""}}});
  set_chats({3, 6}, std::nullopt);
  const json answer = new_chat("hello", false, false, 0);
  EXPECT_EQ(frames().listed(), 13);
  EXPECT_EQ(frames().count_of(claude_inject_census_js()), 1u);  // the one-textbox injector was asked
  EXPECT_TRUE(frames().injections().empty());                  // and would not guess
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "one-textbox invariant: 2 visible Claude Message inputs across 2 contexts, none focused, and no active tab "
            "resolvable, ambiguous, refusing to type (this is the fan-out bug). Activate exactly one Claude tab (POST "
            "/claude/tabs/activate) then retry.");
  EXPECT_EQ(answer["steps"][1], json::parse(R"({"step":"type the message","ok":false,"detail":"mode=? submitted=false",
    "via":"claude_inject"})"));

  // A failure without its own words names the mode it reached: the focused box's page stopped there.
  frames().forget_sent();
  set_chats({3, 6}, 6);
  set_typed(json{{"ok", false}, {"mode", "instant"}});
  EXPECT_EQ(new_chat("hello", false, true, 0)["error"],
            "the new conversation opened but typing the message did not finish (mode=instant)");
  const auto injections = frames().injections();
  ASSERT_EQ(injections.size(), 1u);
  EXPECT_EQ(injections[0].context, std::nullopt);
  EXPECT_EQ(injections[0].frame, 6);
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
    frames().forget_sent();
    const json answer = post("/claude/remote-control", c.body);
    const std::string label = c.body.value_or("(no body)");
    const auto probed = frames().probed();
    ASSERT_FALSE(probed.empty()) << label;
    EXPECT_EQ(probed[0], c.context ? std::vector<std::int64_t>{*c.context} : std::vector<std::int64_t>{}) << label;
    const auto injections = frames().injections();
    ASSERT_EQ(injections.size(), c.sends ? 1u : 0u) << label;
    if (c.sends) {
      EXPECT_EQ(injections[0].text, c.command) << label;
      EXPECT_EQ(injections[0].context, c.context) << label;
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
  set_probes({{{6, probe(true, true, false, kLink)}}});
  EXPECT_EQ(remote_control(std::string("x"), std::nullopt, true),
            json::parse(R"({"ok":true,"context_id":null,"rc_active":true,"toggled":false,
              "already_in_desired_state":true,"remote_control_url":")" +
                        kLink + R"(","note":"Remote Control already ON, returned existing URL, did NOT re-toggle."})"));
  set_probes({{{6, probe(false, false, false)}}});
  EXPECT_EQ(remote_control(std::nullopt, 6, false),
            json::parse(R"({"ok":true,"context_id":6,"rc_active":false,"toggled":false,
              "already_in_desired_state":true,"remote_control_url":null,"note":"Remote Control already OFF, no change."})"));
  EXPECT_TRUE(frames().injections().empty());
}

TEST_F(ClaudeChat, RemoteControlTogglesOnceAndConfirmsInTheFrameTypedInto) {
  // Off at first; the injector typed into frame 7; two reads without a verdict, then on.
  set_probes({{{2, probe(true, false, true)}, {7, probe(true, false, true)}},
              {{7, kSkip}},
              {{7, probe(false, false, false)}},
              {{7, probe(true, true, false, kLink)}}});
  const json answer = remote_control(std::string("  "), std::nullopt, true);
  const auto injections = frames().injections();
  ASSERT_EQ(injections.size(), 1u);
  EXPECT_EQ(injections[0].text, "/remote-control");
  EXPECT_FALSE(injections[0].typed);
  EXPECT_TRUE(injections[0].submit);
  // No pause between keys: the page gets the injector's least, 1 ms.
  EXPECT_EQ(injections[0].script, claude_inject_build_js(js_text_literal("/remote-control"), false, true, 0));
  EXPECT_EQ(injections[0].context, std::nullopt);
  EXPECT_EQ(injections[0].frame, 7);
  EXPECT_EQ(frames().probed(), (std::vector<std::vector<std::int64_t>>{{}, {7}, {7}, {7}}));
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
  set_probes({{{3, probe(true, true, false, kLink)}}, {{3, probe(true, false, true, kLink)}}});
  const json answer = remote_control(std::string("demo"), 3, false);
  const auto injections = frames().injections();
  ASSERT_EQ(injections.size(), 1u);
  EXPECT_EQ(injections[0].text, "/remote-control");
  EXPECT_EQ(injections[0].context, std::optional<std::int64_t>(3));
  EXPECT_EQ(answer["rc_active"], false);
  EXPECT_EQ(answer["remote_control_url"], nullptr);
  EXPECT_EQ(answer["ok"], true);
}

TEST_F(ClaudeChat, RemoteControlThatWasNotSubmittedIsNotConfirmed) {
  struct Case {
    const char* what;
    json typed;                            // the page's answer to the typing
    std::optional<std::int64_t> focused;   // none: every box unfocused, so the injector refuses
    std::size_t typings;
  };
  const Case cases[] = {
      {"typed, not submitted", json{{"ok", true}, {"submitted", false}}, 7, 1},
      {"refused", json{{"ok", true}, {"mode", "typed"}, {"submitted", true}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    frames().forget_sent();
    set_typed(c.typed);
    set_chats({3, 7}, c.focused);
    set_probes({{}});
    const json answer = remote_control(std::nullopt, std::nullopt, true);
    EXPECT_EQ(frames().injections().size(), c.typings) << c.what;
    EXPECT_EQ(frames().probed().size(), 1u) << c.what;
    EXPECT_EQ(answer["ok"], false) << c.what;
    EXPECT_EQ(answer["toggled"], true) << c.what;
    EXPECT_EQ(answer["rc_active"], false) << c.what;
    EXPECT_EQ(answer["remote_control_url"], nullptr) << c.what;
    EXPECT_FALSE(answer.contains("error")) << c.what;
  }
}

TEST_F(ClaudeChat, RemoteControlSubmittedButNeverConfirmed) {
  // Every confirming read shows the old state: twelve reads, then the last known state.
  set_probes({{{7, probe(true, false, true)}}});
  const json answer = remote_control(std::nullopt, std::nullopt, true);
  EXPECT_EQ(frames().probed().size(), 13u);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["rc_active"], false);
  EXPECT_EQ(answer["remote_control_url"], nullptr);
}

}  // namespace
}  // namespace td::ai
