// The Claude inject over a scripted editor: the choice of one box as a table, the typing budget,
// the refusals of a named context, the polled long pass, the verification record, the one-frame
// message write; and the four delivery routes over real HTTP with their body rules and hints.

#include "ai/claude/claude_inject.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_delivery_routes.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "webview/webview_test_support.h"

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
      ASSERT_TRUE(choice.has_value()) << c.name << choice.error().dump();
      EXPECT_EQ(choice->context, *c.context) << c.name;
      EXPECT_EQ(choice->resolved_via, c.via_or_error) << c.name;
    } else {
      ASSERT_FALSE(choice.has_value()) << c.name;
      json refusal = choice.error();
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

// A scripted editor: the identity and typing answers per context, and what each call received.
struct ScriptedEditor {
  std::vector<webview::CollectedAnswer> census;
  std::map<std::int64_t, std::string> identity;   // context -> identity answer; absent: no answer
  std::vector<std::string> typing_answers;         // successive typing / write answers (empty text: no answer)
  std::vector<std::string> poll_answers;           // successive poll answers (empty text: no answer)
  std::optional<std::pair<std::int64_t, std::string>> found;
  json audit = {{"ok", true}, {"contexts_containing", 1}};
  std::optional<std::int64_t> active;

  std::vector<std::string> scripts;  // every evaluated script, in order
  std::vector<std::vector<std::int64_t>> targets;
  std::vector<std::uint64_t> budgets;
  std::vector<std::string> needles;

  ClaudeInjectSteps steps() {
    ClaudeInjectSteps s;
    s.collect_all = [this](std::string) -> boost::asio::awaitable<std::vector<webview::CollectedAnswer>> {
      co_return census;
    };
    s.eval_in = [this](std::string script, std::vector<std::int64_t> ids,
                       std::uint64_t secs) -> boost::asio::awaitable<std::vector<webview::ContextAnswer>> {
      scripts.push_back(script);
      targets.push_back(ids);
      budgets.push_back(secs);
      std::string answer;
      if (script == claude_webview_identity_js()) {
        const auto it = identity.find(ids.front());
        if (it == identity.end()) co_return std::vector<webview::ContextAnswer>{};
        answer = it->second;
      } else if (script.find("window.__tdInjectResult;") != std::string::npos) {
        if (poll_answers.empty()) co_return std::vector<webview::ContextAnswer>{};
        answer = poll_answers.front();
        poll_answers.erase(poll_answers.begin());
      } else {
        if (typing_answers.empty()) co_return std::vector<webview::ContextAnswer>{};
        answer = typing_answers.front();
        typing_answers.erase(typing_answers.begin());
      }
      if (answer.empty()) co_return std::vector<webview::ContextAnswer>{};
      co_return std::vector<webview::ContextAnswer>{{ids.front(), answer}};
    };
    s.find_ok = [this](std::string script)
        -> boost::asio::awaitable<std::optional<std::pair<std::int64_t, std::string>>> {
      scripts.push_back(script);
      co_return found;
    };
    s.audit = [this](std::string needle) -> boost::asio::awaitable<json> {
      needles.push_back(needle);
      co_return audit;
    };
    s.active_tab_context = [this]() -> boost::asio::awaitable<std::optional<std::int64_t>> { co_return active; };
    return s;
  }
};

constexpr const char* kClaude = R"({"claude":true,"other":"","input":true})";

class ClaudeInjectScripted : public ::testing::Test {
 protected:
  ScriptedEditor editor_;
  base::ScopedInstall<ClaudeInjectSteps> steps_{claude_inject_steps(), editor_.steps()};
  base::ScopedInstall<ClaudeInjectTiming> timing_{claude_inject_timing(),
                                                  ClaudeInjectTiming{.poll_every = 1ms, .poll_answer_secs = 1,
                                                                     .send_pause = 1ms}};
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
    EXPECT_EQ(run_async(claude_inject_ctx("hello", false, false, 50, c.context)), c.expected) << c.context;
  }
  // Only the identity was ever asked: nothing typed anywhere.
  EXPECT_EQ(editor_.scripts.size(), std::size(cases));
}

TEST_F(ClaudeInjectScripted, TheTypingAnswerComesBackWithItsContext) {
  editor_.identity = {{7, kClaude}};
  editor_.typing_answers = {R"({"ok":true,"mode":"instant","via":"paste","submitted":false,"diag":{}})",
                            R"({"ok":false,"error":"busy_injecting"})", "garbage"};
  const json done = run_async(claude_inject_ctx("a \"q\"\n\u2028", false, false, 50, 7));
  EXPECT_EQ(done, json({{"ok", true}, {"mode", "instant"}, {"via", "paste"}, {"submitted", false}, {"diag", json::object()},
                        {"contextIndex", 7}}));
  // The prompt enters the script as a JSON literal, the line separator escaped; the budget is 30 s.
  EXPECT_NE(editor_.scripts[1].find(R"(("a \"q\"\n\u2028",false,false,50))"), std::string::npos);
  EXPECT_EQ(editor_.budgets[1], 30u);
  EXPECT_EQ(editor_.targets[1], std::vector<std::int64_t>{7});
  EXPECT_EQ(run_async(claude_inject_ctx("x", false, false, 50, 7)),
            json({{"ok", false}, {"error", "busy_injecting"}, {"contextIndex", 7}}));
  EXPECT_EQ(run_async(claude_inject_ctx("x", false, false, 50, 7)), json({{"ok", false}, {"contextIndex", 7}}));
}

TEST_F(ClaudeInjectScripted, ALongTypedPassIsPolledUntilItAnswers) {
  editor_.identity = {{7, kClaude}};
  editor_.typing_answers = {R"({"ok":true,"started":true,"run":"r1"})"};
  editor_.poll_answers = {R"({"injecting":true,"mine":true,"result":null})",
                          R"({"injecting":true,"mine":true,"result":null})",
                          R"({"injecting":false,"mine":true,"result":"{\"ok\":true,\"mode\":\"typed\",\"via\":\"exec\",\"submitted\":true}"})"};
  const json done = run_async(claude_inject_ctx(std::string(2'000, 'x'), true, true, 0, 7));
  EXPECT_EQ(done, json({{"ok", true}, {"mode", "typed"}, {"via", "exec"}, {"submitted", true}, {"contextIndex", 7}}));
  // 0 ms types at 1 ms a character; the budget counts it: 30 + 2000 × 1 × 1.5 / 1000.
  EXPECT_NE(editor_.scripts[1].find(",true,true,1);"), std::string::npos);
  EXPECT_EQ(editor_.budgets[1], 33u);
  EXPECT_NE(editor_.scripts[2].find(R"(("r1"))"), std::string::npos);
  EXPECT_EQ(editor_.scripts.size(), 5u);

  // The page stops answering while it types: the outcome is uncertain, the submit named.
  editor_.typing_answers = {R"({"ok":true,"started":true,"run":"r2"})"};
  editor_.poll_answers = {R"({"injecting":true,"mine":true,"result":null})", ""};
  const json lost = run_async(claude_inject_ctx("hello", true, true, 50, 7));
  EXPECT_EQ(lost["typed"], "unknown");
  EXPECT_EQ(lost["uncertain"], true);
  EXPECT_EQ(lost["context_id"], 7);
  EXPECT_EQ(lost["error"],
            "context 7 did not answer within 30 s while typing: the text may already be typed and submitted. Check GET "
            "/claude/conversation-state (compose_text, turns) before sending again; do not retry blindly.");
  // The typing evaluation itself unanswered, without submit.
  editor_.typing_answers = {""};
  EXPECT_TRUE(run_async(claude_inject_ctx("hello", false, false, 50, 7))["error"].get<std::string>().find(
                  "may already be typed. Check") != std::string::npos);
}

TEST_F(ClaudeInjectScripted, TheAuditVerifiesOneBox) {
  editor_.census = {census_row(7, R"({"vi":1,"foc":false,"page_visible":true,"win_focus":true})")};
  editor_.identity = {{7, kClaude}};
  struct Case {
    const char* name;
    json audit;
    bool submit;
    json verification_part;
    bool ok;
  };
  const Case cases[] = {
      {"one box", {{"contexts_containing", 1}}, false,
       {{"boxes_with_prompt_after", 1}, {"one_textbox_invariant", true}, {"note", "single foreground box, as intended"}},
       true},
      {"no audit count", {{"ok", true}}, false, {{"boxes_with_prompt_after", -1}, {"one_textbox_invariant", true}}, true},
      {"two boxes", {{"contexts_containing", 2}}, false,
       {{"boxes_with_prompt_after", 2}, {"one_textbox_invariant", false},
        {"note", "DOUBLE-TYPE DETECTED: prompt landed in MORE THAN ONE box, this is a bug, report it."}},
       false},
      {"two boxes after a submit", {{"contexts_containing", 2}}, true,
       {{"boxes_with_prompt_after", 2}, {"one_textbox_invariant", true}}, false},
  };
  for (const Case& c : cases) {
    editor_.audit = c.audit;
    editor_.typing_answers = {R"({"ok":true,"mode":"instant","via":"exec","submitted":false})"};
    const json answer = run_async(claude_inject("  fix   the\nlogin page now", false, c.submit, 50));
    EXPECT_EQ(answer["ok"], c.ok) << c.name;
    EXPECT_EQ(answer["_hints"], one_textbox_hints()) << c.name;
    const json& v = answer["verification"];
    EXPECT_EQ(v["resolved_via"], "sole-visible-input") << c.name;
    EXPECT_EQ(v["typed_context"], 7) << c.name;
    EXPECT_EQ(v["eligible_visible_inputs_before"], 1) << c.name;
    for (const auto& [key, value] : c.verification_part.items()) EXPECT_EQ(v[key], value) << c.name << " " << key;
  }
  EXPECT_EQ(editor_.needles.back(), "fix the login page now");

  // A refusal types nothing and audits nothing.
  editor_.census.clear();
  editor_.needles.clear();
  editor_.scripts.clear();
  EXPECT_EQ(run_async(claude_inject("hi", false, false, 50))["ok"], false);
  EXPECT_TRUE(editor_.scripts.empty());
  EXPECT_TRUE(editor_.needles.empty());
}

TEST_F(ClaudeInjectScripted, TheMessageIsWrittenOnlyInTheAcceptedFrame) {
  editor_.found = std::pair<std::int64_t, std::string>{-3, R"({"ok":true})"};
  editor_.typing_answers = {R"({"ok":true,"injected":true})"};
  EXPECT_EQ(run_async(claude_inject_message("a \"q\" \\ x\ny")),
            json({{"ok", true}, {"injected", true}, {"contextIndex", -3}}));
  ASSERT_EQ(editor_.scripts.size(), 2u);
  EXPECT_EQ(editor_.scripts[0], claude_message_find_js());  // the search only looks
  EXPECT_NE(editor_.scripts[1].find(R"(("a \"q\" \\ x\ny"))"), std::string::npos);
  EXPECT_EQ(editor_.targets.back(), std::vector<std::int64_t>{-3});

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
    EXPECT_EQ(run_async(claude_inject_message("hi")), c.expected) << c.name;
  }
}

TEST_F(ClaudeInjectScripted, TypeAndSubmitTypesInTheAcceptedFrameOnly) {
  editor_.found = std::pair<std::int64_t, std::string>{6, R"({"ok":true})"};
  editor_.typing_answers = {R"({"ok":true,"typed":3,"submit":"enter","highlighted":false})"};
  EXPECT_EQ(run_async(claude_type_and_submit("xyz", 0)),
            json({{"ok", true}, {"typed", 3}, {"submit", "enter"}, {"highlighted", false}, {"contextIndex", 6}}));
  EXPECT_EQ(editor_.targets.back(), std::vector<std::int64_t>{6});
  EXPECT_NE(editor_.scripts.back().find(R"(("xyz",0))"), std::string::npos);

  editor_.typing_answers = {R"({"ok":false,"error":"no_input"})"};
  EXPECT_EQ(run_async(claude_type_and_submit("xyz", 50)),
            json({{"ok", false},
                  {"error", "Could not type into chat input in any VS Code context"},
                  {"raw", R"({"ok":false,"error":"no_input"})"}}));
  editor_.found.reset();
  EXPECT_EQ(run_async(claude_type_and_submit("xyz", 50)),
            json({{"ok", false}, {"error", "No VS Code context responded to type-and-submit"}}));
}

class ClaudeDeliveryRoutes : public ClaudeInjectScripted {
 protected:
  void SetUp() override { install_claude_delivery_routes(); }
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
  EXPECT_TRUE(editor_.scripts.empty());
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
    editor_.scripts.clear();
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
    ASSERT_EQ(editor_.scripts.size(), 2u) << c.body;
    EXPECT_TRUE(editor_.scripts[1].find(c.args) != std::string::npos) << c.body;
  }
}

TEST_F(ClaudeDeliveryRoutes, SendSubmitsOnlyAfterAGoodWrite) {
  int submits = 0;
  std::optional<std::int64_t> pressed_in;
  json submit_answer = {{"ok", true}, {"clicked", true}};
  base::ScopedInstall<ClaudeSubmitter> submitter{
      claude_submitter(), ClaudeSubmitter{[&](std::optional<std::int64_t> context) -> boost::asio::awaitable<json> {
        ++submits;
        pressed_in = context;
        co_return submit_answer;
      }}};
  editor_.found = std::pair<std::int64_t, std::string>{4, R"({"ok":true})"};
  const json send_hints = {
      {"note",
       "Injects text into the Claude Code input and submits it in one call. Combines /claude/inject-message + 300ms "
       "delay + /claude/submit."},
      {"related", {"/claude/inject-message", "/claude/submit", "/claude/open-with-message"}}};
  const json injected = {{"ok", true}, {"injected", true}, {"contextIndex", 4}};

  editor_.typing_answers = {R"({"ok":true,"injected":true})"};
  EXPECT_EQ(post("/claude/send", R"({"message":"hi"})"),
            json({{"ok", true}, {"message", "hi"}, {"inject", injected}, {"submit", submit_answer}, {"_hints", send_hints}}));
  EXPECT_EQ(pressed_in, std::optional<std::int64_t>(4));  // the press goes to the frame that took the message
  submit_answer = {{"pressed", true}};  // no ok: the answer's ok is false
  editor_.typing_answers = {R"({"ok":true,"injected":true})"};
  EXPECT_EQ(post("/claude/send", R"({"message":"hi"})")["ok"], false);
  EXPECT_EQ(submits, 2);

  editor_.typing_answers = {R"({"ok":"true","injected":true})"};
  EXPECT_EQ(post("/claude/send", R"({"message":"hi"})"),
            json({{"error", "inject failed"},
                  {"inject", {{"ok", false}, {"error", "Inject returned unexpected result"},
                              {"raw", R"({"ok":"true","injected":true})"}}}}));
  EXPECT_EQ(submits, 2);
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
    EXPECT_NE(editor_.scripts.back().find(fmt::format(R"(("hi",{}))", delay)), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace td::ai
