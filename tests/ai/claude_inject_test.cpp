// The Claude inject with the editor's Claude panel frames answering on the frame bus: the choice of
// one box as a table, the typing budget, the refusals of a named context, the awaited typed pass,
// the verification record over the frames' own audit, the one-frame message write; and the four
// delivery routes over real HTTP with their body rules, the send press and hints.

#include "ai/claude/claude_inject.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_delivery_routes.h"
#include "ai/claude/claude_panel.h"
#include "ai/pages/esm_scripts.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/editor_front.h"
#include "support/installed_frame_bus.h"
#include "workspace/test_runner.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;
using namespace std::chrono_literals;

webview::CollectedAnswer census_row(std::int64_t ctx, std::string value) {
  webview::CollectedAnswer row;
  row.ctx = ctx;
  row.value = std::move(value);
  return row;
}

TEST(ClaudeInjectBudget, GrowsWithTypingAndStopsAt900) {
  struct Case {
    std::uint64_t chars;
    bool typed;
    std::uint64_t delay;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {10'000, false, 50, 30},  {100, true, 50, 37},     {2'000, true, 50, 180}, {20'000, true, 50, 900},
      {1'000, true, 0, 31},     {0, true, 50, 30},       {11'600, true, 50, 900},  // e = 870 reaches the cap
      {11'599, true, 50, 899},  {UINT64_MAX, true, UINT64_MAX, 900},
  };
  for (const Case& c : cases) EXPECT_EQ(inject_wait_secs(c.chars, c.typed, c.delay), c.secs) << c.chars << "/" << c.delay;
}

TEST(ClaudeInjectNeedle, WordsJoinedAndCutAt40Characters) {
  EXPECT_EQ(claude_inject_needle("  fix\tthe \n login  "), "fix the login");
  EXPECT_EQ(claude_inject_needle(std::string(50, 'a')), std::string(40, 'a'));
  EXPECT_EQ(claude_inject_needle(std::string(39, 'e') + "\xC3\xA9\xC3\xA9"), std::string(39, 'e') + "\xC3\xA9");
}

TEST(ClaudeInjectChoice, OneBoxOrItsOwnRefusal) {
  const auto vis = [](int n) { return fmt::format(R"({{"vi":{},"foc":false,"page_visible":true,"win_focus":true}})", n); };
  const std::string focused = R"({"vi":1,"foc":true,"page_visible":true,"win_focus":true})";
  struct Case {
    const char* name;
    std::vector<webview::CollectedAnswer> rows;
    std::optional<std::int64_t> active;
    std::optional<std::int64_t> context;  // the choice, or none for a refusal
    std::string via_or_error;             // the method, or the start of the refusal
    json extra = json::object();          // members the refusal carries besides ok, error and _hints
  };
  const Case cases[] = {
      {"one focused frame", {census_row(4, focused), census_row(5, vis(1))}, std::nullopt, 4, "focused-active-element"},
      {"two focused frames", {census_row(4, focused), census_row(9, focused)}, 4, std::nullopt,
       "one-textbox invariant: MULTIPLE contexts", {{"focused_contexts", {4, 9}}}},
      {"the active tab's frame has a box", {census_row(4, vis(1)), census_row(5, vis(1))}, 5, 5, "workbench-active-tab"},
      {"every document hidden", {census_row(7, vis(0)), census_row(8, vis(0))}, 7, 7, "workbench-active-tab"},
      {"active tab without a box, one box elsewhere", {census_row(4, vis(1))}, 6, 4, "sole-visible-input"},
      {"active tab without a box, two elsewhere", {census_row(4, vis(1)), census_row(5, vis(1))}, 6, std::nullopt,
       "one-textbox invariant: the active editor tab (context 6) has no Claude input, and 2 inputs exist across 2 other",
       {{"visible_inputs", 2}, {"distinct_contexts", 2}}},
      {"no active tab, one box", {census_row(4, vis(1)), census_row(5, "")}, std::nullopt, 4, "sole-visible-input"},
      {"no active tab, three boxes in one frame", {census_row(3, vis(3))}, std::nullopt, std::nullopt,
       "one-textbox invariant: 3 visible Claude Message inputs across 1 contexts, none focused",
       {{"visible_inputs", 3}, {"distinct_contexts", 1}}},
      {"nothing at all", {census_row(3, ""), census_row(4, "not json"), census_row(5, R"({"vi":"2"})")}, std::nullopt,
       std::nullopt, "no visible Claude Message input in any context"},
  };
  for (const Case& c : cases) {
    bool asked = false;
    const auto active = c.active;
    ActiveTabAsk ask = [&asked, active]() -> boost::asio::awaitable<std::optional<std::int64_t>> {
      asked = true;
      co_return active;
    };
    const auto choice = run_async(choose_inject_context(tally_census(c.rows), ask));
    if (c.context) {
      ASSERT_TRUE(choice.has_value()) << c.name << choice.error().answer().dump();
      EXPECT_EQ(choice->context, *c.context) << c.name;
      EXPECT_EQ(choice->resolved_via, c.via_or_error) << c.name;
    } else {
      ASSERT_FALSE(choice.has_value()) << c.name;
      json refusal = choice.error().answer();
      EXPECT_EQ(refusal["ok"], false) << c.name;
      EXPECT_TRUE(refusal["error"].get<std::string>().starts_with(c.via_or_error)) << c.name << refusal["error"];
      EXPECT_EQ(refusal["_hints"], one_textbox_hints()) << c.name;
      for (const auto& [key, value] : c.extra.items()) EXPECT_EQ(refusal[key], value) << c.name << " " << key;
      refusal.erase("ok");
      refusal.erase("error");
      refusal.erase("_hints");
      EXPECT_EQ(refusal.size(), c.extra.size()) << c.name << refusal.dump();
    }
    // The active tab is worked out only when no frame holds the focus.
    const bool focus_rules = std::string_view(c.name).find("focused") != std::string_view::npos;
    EXPECT_EQ(asked, !focus_rules) << c.name;
  }
}

// The editor's Claude panel frames on the frame bus: what each frame answers the box census, the
// identity, the read-only box search and the stray-text audit, and the successive answers the
// frames give the typing and the send press. A script sent to given frames reaches only
// those; every script is kept with its frames and its time limit.
struct ScriptedEditor {
  std::mutex lock;
  std::vector<webview::CollectedAnswer> census;
  std::map<std::int64_t, std::string> identity;   // context -> identity answer; absent: no answer
  std::vector<std::string> typing_answers;         // successive typing / write answers (empty text: no answer)
  std::optional<std::pair<std::int64_t, std::string>> found;  // the frame with a box, and its answer
  std::set<std::int64_t> holding = {7};            // the frames whose box holds the prompt's start
  std::string press = "clicked";                   // the send press's answer

  struct Sent {
    std::string script;
    std::vector<std::int64_t> ids;
    std::uint64_t secs = 0;
  };
  std::vector<Sent> sent;

  // The bus's evaluator is a plain function, so the frames live here, one test at a time.
  static ScriptedEditor*& current() {
    static ScriptedEditor* editor = nullptr;
    return editor;
  }

  // The scripts the operations ran in given frames or searched the frames with, in order: every one
  // but the box census, the audit and the look for the active tab's frame, which only read.
  std::vector<Sent> acts() {
    std::lock_guard guard(lock);
    std::vector<Sent> out;
    for (const Sent& entry : sent) {
      if (entry.script == claude_inject_census_js() || is_audit(entry.script) ||
          entry.script == claude_contexts_compose_script())
        continue;
      out.push_back(entry);
    }
    return out;
  }
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const Sent& entry : acts()) out.push_back(entry.script);
    return out;
  }
  std::vector<std::vector<std::int64_t>> targets() {
    std::vector<std::vector<std::int64_t>> out;
    for (const Sent& entry : acts()) out.push_back(entry.ids);
    return out;
  }
  std::vector<std::uint64_t> budgets() {
    std::vector<std::uint64_t> out;
    for (const Sent& entry : acts()) out.push_back(entry.secs);
    return out;
  }
  // The audit scripts the frames were asked, in order.
  std::vector<std::string> audits() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const Sent& entry : sent)
      if (is_audit(entry.script)) out.push_back(entry.script);
    return out;
  }
  std::size_t presses() {
    std::lock_guard guard(lock);
    return std::ranges::count(sent, claude_submit_js(), &Sent::script);
  }
  void forget_sent() {
    std::lock_guard guard(lock);
    sent.clear();
  }

  static bool is_audit(const std::string& script) {
    static const std::string empty = esm_census_js("");
    static const std::string head = empty.substr(0, empty.rfind('('));
    return script.starts_with(head);
  }

  static std::string next(std::vector<std::string>& queue) {
    if (queue.empty()) return {};
    std::string answer = queue.front();
    queue.erase(queue.begin());
    return answer;
  }

  // What frame `ctx` answers; none when it does not answer.
  std::optional<std::string> answer(std::int64_t ctx, const std::string& script) {
    if (script == claude_inject_census_js()) {
      for (const auto& row : census)
        if (row.ctx == ctx) return row.value;
      return std::string();
    }
    if (script == claude_webview_identity_js()) {
      const auto it = identity.find(ctx);
      if (it == identity.end()) return std::nullopt;
      return it->second;
    }
    if (script == claude_message_find_js()) {
      if (found && found->first == ctx) return found->second;
      return std::string(R"({"ok":false,"error":"no_input"})");
    }
    if (is_audit(script)) return fmt::format(R"({{"with_prefix":{}}})", holding.contains(ctx) ? 1 : 0);
    return std::string();  // the look for the active tab's frame finds no compose box here
  }

  // What the frames answer a script sent to them all, or the one answer of a script sent to given
  // frames (typing, write, press).
  std::vector<webview::FrameEval> evaluate_locked(const std::string& script, const std::vector<std::int64_t>& ids) {
    std::vector<webview::FrameEval> frames;
    const auto frame = [](std::int64_t ctx, std::string value) {
      const std::string origin = fmt::format("vscode-webview://claude-{}", ctx);
      return webview::FrameEval{.origin = origin, .url = origin + "/index.html?id=claude", .value = std::move(value),
                                .ctx = ctx, .ok = true};
    };
    const bool acting = !ids.empty() && script != claude_webview_identity_js();
    if (acting) {
      std::string value;
      if (script == claude_submit_js()) {
        value = press;
      } else {
        value = next(typing_answers);
      }
      if (!value.empty()) frames.push_back(frame(ids.front(), value));
      return frames;
    }
    std::set<std::int64_t> contexts(holding.begin(), holding.end());
    for (const auto& row : census) contexts.insert(row.ctx);
    for (const auto& [ctx, text] : identity) contexts.insert(ctx);
    if (found) contexts.insert(found->first);
    for (const std::int64_t ctx : contexts) {
      if (!ids.empty() && std::ranges::find(ids, ctx) == ids.end()) continue;
      if (auto value = answer(ctx, script)) frames.push_back(frame(ctx, std::move(*value)));
    }
    return frames;
  }

  static boost::asio::awaitable<std::vector<webview::FrameEval>> evaluate(std::string script,
                                                                          std::vector<std::int64_t> ids,
                                                                          std::uint64_t secs) {
    if (!current()) co_return std::vector<webview::FrameEval>{};
    ScriptedEditor& self = *current();
    std::lock_guard guard(self.lock);
    self.sent.push_back({script, ids, secs});
    co_return self.evaluate_locked(script, ids);
  }
};

constexpr const char* kClaude = R"({"claude":true,"other":"","input":true})";

class ClaudeInjectScripted : public ::testing::Test {
 protected:
  ClaudeInjectScripted() { ScriptedEditor::current() = &editor_; }
  ~ClaudeInjectScripted() override { ScriptedEditor::current() = nullptr; }

  ScriptedEditor editor_;
  base::ScopedInstall<webview::FrameBus> frame_bus_{td::test::frame_bus_slot(),
                                                     td::test::editor_frame_bus(&ScriptedEditor::evaluate)};
  // The send's pause a millisecond, on the machine's clock.
  json inject_ctx(std::string text, bool typed, bool submit, std::uint64_t delay_ms, std::int64_t context) {
    return answer_of(
        run_async(claude_inject_ctx(td::test::installed_frame_bus(), std::move(text), typed, submit, delay_ms, context)));
  }
  json inject(std::string text, bool typed, bool submit, std::uint64_t delay_ms) {
    return answer_of(
        run_async(claude_inject(td::test::installed_frame_bus(), std::move(text), typed, submit, delay_ms, timing_)));
  }
  const ClaudeInjectTiming timing_{.send_pause = 1ms};
};

TEST_F(ClaudeInjectScripted, ANamedContextIsProvedClaudeWithABoxBeforeTyping) {
  editor_.identity = {{2, R"({"claude":false,"other":"a Codex panel","input":true})"},
                      {3, R"({"claude":false,"other":7,"input":true})"},
                      {4, R"({"claude":true,"other":"","input":false})"},
                      {5, "not json"}};
  struct Case {
    std::int64_t context;
    json expected;
  };
  const json hints = one_textbox_hints();
  const Case cases[] = {
      {9,
       {{"ok", false}, {"context_id", 9}, {"typed", false}, {"stale_context", true}, {"_hints", hints},
        {"error", "context 9 no longer exists (Tessaren or the editor reloaded since that id was read): nothing was "
                  "typed. Read a fresh id from GET /claude/conversations."}}},
      {2,
       {{"ok", false}, {"context_id", 2}, {"typed", false}, {"not_claude", true}, {"panel", "a Codex panel"},
        {"_hints", hints},
        {"error", "context 2 is not a Claude Code conversation (a Codex panel): nothing was typed. /claude/* only types "
                  "into Claude. Read a fresh id from GET /claude/conversations."}}},
      {3,
       {{"ok", false}, {"context_id", 3}, {"typed", false}, {"not_claude", true}, {"panel", "not a Claude Code panel"},
        {"_hints", hints},
        {"error", "context 3 is not a Claude Code conversation (not a Claude Code panel): nothing was typed. /claude/* "
                  "only types into Claude. Read a fresh id from GET /claude/conversations."}}},
      {4,
       {{"ok", false}, {"context_id", 4}, {"typed", false}, {"_hints", hints},
        {"error", "context 4 is a Claude conversation with no visible message box (still loading, or a sign-in page): "
                  "nothing was typed."}}},
      {5,
       {{"ok", false}, {"context_id", 5}, {"typed", false}, {"not_claude", true}, {"panel", "not a Claude Code panel"},
        {"_hints", hints},
        {"error", "context 5 is not a Claude Code conversation (not a Claude Code panel): nothing was typed. /claude/* "
                  "only types into Claude. Read a fresh id from GET /claude/conversations."}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inject_ctx("hello", false, false, 50, c.context), c.expected) << c.context;
  }
  // Only the identity was ever asked: nothing typed anywhere.
  EXPECT_EQ(editor_.scripts(), std::vector<std::string>(std::size(cases), claude_webview_identity_js()));
}

TEST_F(ClaudeInjectScripted, TheTypingAnswerComesBackWithItsContext) {
  editor_.identity = {{7, kClaude}};
  editor_.typing_answers = {R"({"ok":true,"mode":"instant","via":"paste","submitted":false,"diag":{}})",
                            R"({"ok":false,"error":"busy_injecting"})", "garbage"};
  const json done = inject_ctx("a \"q\"\n\u2028", false, false, 50, 7);
  EXPECT_EQ(done, json({{"ok", true}, {"mode", "instant"}, {"via", "paste"}, {"submitted", false}, {"diag", json::object()},
                        {"contextIndex", 7}}));
  // The prompt enters the script as a JSON literal, the line separator escaped; the budget is 30 s.
  EXPECT_NE(editor_.scripts()[1].find(R"(("a \"q\"\n\u2028",false,false,50))"), std::string::npos);
  EXPECT_EQ(editor_.budgets()[1], 30u);
  EXPECT_EQ(editor_.targets()[1], std::vector<std::int64_t>{7});
  EXPECT_EQ(inject_ctx("x", false, false, 50, 7),
            json({{"ok", false}, {"error", "busy_injecting"}, {"contextIndex", 7}}));
  EXPECT_EQ(inject_ctx("x", false, false, 50, 7), json({{"ok", false}, {"contextIndex", 7}}));
}

TEST_F(ClaudeInjectScripted, ATypedPassIsAwaitedWithinItsBudget) {
  editor_.identity = {{7, kClaude}};
  editor_.typing_answers = {R"({"ok":true,"mode":"typed","via":"exec","submitted":true})"};
  const json done = inject_ctx(std::string(2'000, 'x'), true, true, 0, 7);
  EXPECT_EQ(done, json({{"ok", true}, {"mode", "typed"}, {"via", "exec"}, {"submitted", true}, {"contextIndex", 7}}));
  // 0 ms types at 1 ms a character; the budget counts it: 30 + 2000 × 1 × 1.5 / 1000. The typing's
  // own answer is the outcome: nothing else is sent to the frame.
  const std::vector<std::string> scripts = editor_.scripts();
  EXPECT_NE(scripts[1].find(",true,true,1);"), std::string::npos);
  EXPECT_EQ(editor_.budgets()[1], 33u);
  EXPECT_EQ(scripts.size(), 2u);

  // The typing does not answer within its budget: the outcome is uncertain, the submit named.
  editor_.typing_answers = {""};
  const json lost = inject_ctx("hello", true, true, 50, 7);
  EXPECT_EQ(lost["typed"], "unknown");
  EXPECT_EQ(lost["uncertain"], true);
  EXPECT_EQ(lost["context_id"], 7);
  EXPECT_EQ(lost["error"],
            "context 7 did not answer within 30 s while typing: the text may already be typed and submitted. Check GET "
            "/claude/conversation-state (compose_text, turns) before sending again; do not retry blindly.");
  // Without submit.
  editor_.typing_answers = {""};
  EXPECT_TRUE(inject_ctx("hello", false, false, 50, 7)["error"].get<std::string>().find(
                  "may already be typed. Check") != std::string::npos);
}

TEST_F(ClaudeInjectScripted, TheAuditVerifiesOneBox) {
  editor_.census = {census_row(7, R"({"vi":1,"foc":false,"page_visible":true,"win_focus":true})")};
  editor_.identity = {{7, kClaude}};
  struct Case {
    const char* name;
    std::set<std::int64_t> holding;  // the frames whose box holds the prompt afterwards
    bool submit;
    json verification_part;
    bool ok;
  };
  const Case cases[] = {
      {"one box", {7}, false,
       {{"boxes_with_prompt_after", 1}, {"one_textbox_invariant", true}, {"note", "single foreground box, as intended"}},
       true},
      // The audit always counts; a box that no longer shows the prompt (sent already) counts none.
      {"no box holds it", {}, false,
       {{"boxes_with_prompt_after", 0},
        {"one_textbox_invariant", true},
        {"note", "single foreground box, as intended"}},
       true},
      {"two boxes", {7, 8}, false,
       {{"boxes_with_prompt_after", 2}, {"one_textbox_invariant", false},
        {"note", "DOUBLE-TYPE DETECTED: prompt landed in MORE THAN ONE box, this is a bug, report it."}},
       false},
      {"two boxes after a submit", {7, 8}, true,
       {{"boxes_with_prompt_after", 2}, {"one_textbox_invariant", true}}, false},
  };
  for (const Case& c : cases) {
    editor_.holding = c.holding;
    editor_.typing_answers = {R"({"ok":true,"mode":"instant","via":"exec","submitted":false})"};
    const json answer = inject("  fix   the\nlogin page now", false, c.submit, 50);
    EXPECT_EQ(answer["ok"], c.ok) << c.name;
    EXPECT_EQ(answer["_hints"], one_textbox_hints()) << c.name;
    const json& v = answer["verification"];
    EXPECT_EQ(v["resolved_via"], "sole-visible-input") << c.name;
    EXPECT_EQ(v["typed_context"], 7) << c.name;
    EXPECT_EQ(v["eligible_visible_inputs_before"], 1) << c.name;
    for (const auto& [key, value] : c.verification_part.items()) EXPECT_EQ(v[key], value) << c.name << " " << key;
  }
  // The audit looks for the prompt's words joined by one blank.
  EXPECT_EQ(editor_.audits().back(), esm_census_js("fix the login page now"));

  // A refusal types nothing and audits nothing.
  editor_.census.clear();
  editor_.forget_sent();
  EXPECT_EQ(inject("hi", false, false, 50)["ok"], false);
  EXPECT_TRUE(editor_.scripts().empty());
  EXPECT_TRUE(editor_.audits().empty());
}

TEST_F(ClaudeInjectScripted, TheMessageIsWrittenOnlyInTheAcceptedFrame) {
  editor_.found = std::pair<std::int64_t, std::string>{-3, R"({"ok":true})"};
  editor_.typing_answers = {R"({"ok":true,"injected":true})"};
  EXPECT_EQ(answer_of(run_async(claude_inject_message(td::test::installed_frame_bus(), "a \"q\" \\ x\ny"))),
            json({{"ok", true}, {"injected", true}, {"contextIndex", -3}}));
  const std::vector<std::string> scripts = editor_.scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], claude_message_find_js());  // the search only looks
  EXPECT_EQ(editor_.targets()[0], std::vector<std::int64_t>{});
  EXPECT_NE(scripts[1].find(R"(("a \"q\" \\ x\ny"))"), std::string::npos);
  EXPECT_EQ(editor_.targets().back(), std::vector<std::int64_t>{-3});

  struct Case {
    const char* name;
    bool found;
    std::string write;
    json expected;
  };
  const Case cases[] = {
      {"no frame accepted", false, "", {{"ok", false}, {"error", "Could not inject message into any VS Code context."}}},
      {"the box went away", true, R"({"ok":false,"error":"no_input"})",
       {{"ok", false}, {"error", "No chat input found in any VS Code context. Claude Code panel may not be open."}}},
      {"no answer to the write", true, "",
       {{"ok", false}, {"error", "Inject returned unexpected result"}, {"raw", ""}}},
      {"another shape", true, R"({"ok":"true"})",
       {{"ok", false}, {"error", "Inject returned unexpected result"}, {"raw", R"({"ok":"true"})"}}},
  };
  for (const Case& c : cases) {
    editor_.found = c.found ? std::optional<std::pair<std::int64_t, std::string>>({4, R"({"ok":true})"}) : std::nullopt;
    editor_.typing_answers = {c.write};
    EXPECT_EQ(answer_of(run_async(claude_inject_message(td::test::installed_frame_bus(), "hi"))), c.expected) << c.name;
  }
}

TEST_F(ClaudeInjectScripted, TypeAndSubmitTypesInTheAcceptedFrameOnly) {
  editor_.found = std::pair<std::int64_t, std::string>{6, R"({"ok":true})"};
  editor_.typing_answers = {R"({"ok":true,"typed":3,"submit":"enter","highlighted":false})"};
  EXPECT_EQ(answer_of(run_async(claude_type_and_submit(td::test::installed_frame_bus(), "xyz", 0))),
            json({{"ok", true}, {"typed", 3}, {"submit", "enter"}, {"highlighted", false}, {"contextIndex", 6}}));
  EXPECT_EQ(editor_.targets().back(), std::vector<std::int64_t>{6});
  EXPECT_NE(editor_.scripts().back().find(R"(("xyz",0))"), std::string::npos);

  editor_.typing_answers = {R"({"ok":false,"error":"no_input"})"};
  EXPECT_EQ(answer_of(run_async(claude_type_and_submit(td::test::installed_frame_bus(), "xyz", 50))),
            json({{"ok", false},
                  {"error", "Could not type into chat input in any VS Code context"},
                  {"raw", R"({"ok":false,"error":"no_input"})"}}));
  editor_.found.reset();
  EXPECT_EQ(answer_of(run_async(claude_type_and_submit(td::test::installed_frame_bus(), "xyz", 50))),
            json({{"ok", false}, {"error", "No VS Code context responded to type-and-submit"}}));
}

class ClaudeDeliveryRoutes : public ClaudeInjectScripted {
 protected:
  void SetUp() override { install_claude_delivery_routes(panel_); }
  // The panel the routes are bound to: its frames are the ones the fixture installs.
  ClaudePanel panel_{{.clock = base::system_clock(),
                      .runner = td::workspace::testing::new_test_runner(td::base::system_clock()),
                      .frames = td::test::installed_frame_bus(),
                      .extension = process_extension_client()}};

  json post(const std::string& path, const std::string& body) {
    const test::Reply reply = harness_.post(path, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    json answer = reply.json();
    answer.erase("_safety");  // the front door's own warning on these routes
    return answer;
  }
  test::DispatchHarness harness_;
};

TEST_F(ClaudeDeliveryRoutes, MissingTextIsRefusedBeforeAnythingRuns) {
  const json no_text = {{"ok", false}, {"error", "missing 'text' (or 'message')"}};
  for (const char* body : {"", "not json", "[]", "{}", R"({"text":5,"message":"hi"})", R"({"text":"","message":"hi"})",
                           R"({"message":5})", R"({"text":null})"}) {
    EXPECT_EQ(post("/claude/inject", body), no_text) << body;
  }
  const json no_message = {{"error", "missing 'message' field"}};
  for (const char* path : {"/claude/inject-message", "/claude/send", "/claude/type-and-submit"}) {
    for (const char* body : {"", "{}", R"({"message":5})", R"({"message":""})", R"({"text":"hi"})"}) {
      EXPECT_EQ(post(path, body), no_message) << path << " " << body;
    }
  }
  EXPECT_TRUE(editor_.scripts().empty());
}

TEST_F(ClaudeDeliveryRoutes, InjectReadsItsFlagsAndChoosesItsBranch) {
  editor_.identity = {{3, kClaude}, {0, kClaude}};
  const json route_hints = {
      {"note",
       "typed=true \u2192 char-by-char with \u00b150% human jitter (avg delay_ms); typed=false \u2192 instant paste. "
       "submit=true \u2192 presses Enter after; submit=false \u2192 leaves it in the compose box. Pass context_index "
       "(from /claude/contexts or /claude/tabs/activate) to type into a SPECIFIC tab deterministically "
       "(visibility-independent). Needs the Claude panel open + authed."},
      {"ONE_TEXTBOX_RULE",
       "Types like a human into EXACTLY ONE box (the foreground Claude tab). TD censuses every context first and "
       "returns ok:false with an 'ambiguous' error if 0 or >1 visible inputs are eligible, it will NOT fan the prompt "
       "into background tabs. On 'ambiguous', activate one tab (/claude/tabs/activate) and retry; never loop-retry "
       "blindly. Response.verification.one_textbox_invariant + boxes_with_prompt_after prove it held."},
      {"related",
       {"/claude/contexts", "/claude/tabs/activate", "/claude/type-and-submit", "/claude/submit",
        "/claude/new-conversation"}}};
  struct Case {
    const char* body;
    std::int64_t context;
    const char* args;  // the typing script's trailing arguments
  };
  const Case cases[] = {
      {R"({"context_index":3,"message":"ignored","text":"hi"})", 3, R"(("hi",true,false,50))"},
      {R"({"context_index":0,"message":"hi","typed":"false","submit":1,"delay_ms":-10})", 0, R"(("hi",true,false,50))"},
      {R"({"contextIndex":3,"text":"hi","typed":false,"submit":true,"delay_ms":12.5})", 3, R"(("hi",false,true,50))"},
      {R"({"context_index":"3","contextIndex":0,"text":"hi","delay_ms":7})", -1, ""},
  };
  for (const Case& c : cases) {
    editor_.forget_sent();
    editor_.typing_answers = {R"({"ok":true,"mode":"instant","via":"exec","submitted":false})"};
    const json answer = post("/claude/inject", c.body);
    EXPECT_EQ(answer["_hints"], route_hints) << c.body;
    if (c.context < 0) {
      // A context_index that is no integer hides contextIndex: the census road, which finds no box here.
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with("no visible Claude Message input")) << c.body;
      continue;
    }
    EXPECT_EQ(answer["ok"], true) << c.body;
    EXPECT_EQ(answer["contextIndex"], c.context) << c.body;
    EXPECT_FALSE(answer.contains("verification")) << c.body;  // no census on the named-context road
    const std::vector<std::string> scripts = editor_.scripts();
    ASSERT_EQ(scripts.size(), 2u) << c.body;
    EXPECT_TRUE(scripts[1].find(c.args) != std::string::npos) << c.body;
  }
}

TEST_F(ClaudeDeliveryRoutes, SendSubmitsOnlyAfterAGoodWrite) {
  editor_.press = "clicked";
  editor_.found = std::pair<std::int64_t, std::string>{4, R"({"ok":true})"};
  const json send_hints = {
      {"note",
       "Injects text into the Claude Code input and submits it in one call. Combines /claude/inject-message + 300ms "
       "delay + /claude/submit."},
      {"related", {"/claude/inject-message", "/claude/submit", "/claude/open-with-message"}}};
  const json injected = {{"ok", true}, {"injected", true}, {"contextIndex", 4}};

  editor_.typing_answers = {R"({"ok":true,"injected":true})"};
  const json pressed = {{"ok", true}, {"submitted", true}, {"method", "clicked"}, {"contextIndex", 4}};
  EXPECT_EQ(post("/claude/send", R"({"message":"hi"})"),
            json({{"ok", true}, {"message", "hi"}, {"inject", injected}, {"submit", pressed}, {"_hints", send_hints}}));
  // The press goes to the frame that took the message.
  EXPECT_EQ(editor_.targets().back(), std::vector<std::int64_t>{4});
  EXPECT_EQ(editor_.scripts().back(), claude_submit_js());
  // The box went away before the press: the press's failure is the answer's ok.
  editor_.press = "no_input";
  editor_.typing_answers = {R"({"ok":true,"injected":true})"};
  const json unpressed = post("/claude/send", R"({"message":"hi"})");
  EXPECT_EQ(unpressed["ok"], false);
  EXPECT_EQ(unpressed["submit"], json({{"ok", false}, {"error", kNoComposeBox}}));
  EXPECT_EQ(editor_.presses(), 2u);

  editor_.typing_answers = {R"({"ok":"true","injected":true})"};
  EXPECT_EQ(post("/claude/send", R"({"message":"hi"})"),
            json({{"error", "inject failed"},
                  {"inject", {{"ok", false}, {"error", "Inject returned unexpected result"},
                              {"raw", R"({"ok":"true","injected":true})"}}}}));
  EXPECT_EQ(editor_.presses(), 2u);
}

TEST_F(ClaudeDeliveryRoutes, MessageAndTypeAndSubmitCarryTheirHints) {
  editor_.found = std::pair<std::int64_t, std::string>{4, R"({"ok":true})"};
  editor_.typing_answers = {R"({"ok":true,"injected":true})"};
  EXPECT_EQ(post("/claude/inject-message", R"({"message":"hi"})"),
            json({{"ok", true}, {"injected", true}, {"contextIndex", 4},
                  {"_hints",
                   {{"note",
                     "Sets the Claude Code textarea value without submitting. Call /claude/submit after to send, or "
                     "use /claude/send for inject+submit in one call."},
                    {"related", {"/claude/send", "/claude/submit", "/claude/focus"}}}}}));

  for (const auto& [body, delay] : std::vector<std::pair<std::string, std::string>>{
           {R"({"message":"hi"})", "50"}, {R"({"message":"hi","delay_ms":-1})", "50"},
           {R"({"message":"hi","delay_ms":0})", "0"}, {R"({"message":"hi","delay_ms":80})", "80"}}) {
    editor_.typing_answers = {R"({"ok":true,"typed":2,"submit":"enter","highlighted":true})"};
    const json answer = post("/claude/type-and-submit", body);
    EXPECT_EQ(answer["ok"], true) << body;
    EXPECT_EQ(answer["_hints"]["related"], json({"/claude/send", "/claude/inject-message", "/claude/submit"}));
    EXPECT_NE(editor_.scripts().back().find(fmt::format(R"(("hi",{}))", delay)), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace td::ai
