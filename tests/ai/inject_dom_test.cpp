// The inject by DOM over a scripted editor: each case gives the census, the workbench's answer to
// the focus's click and the chat web view's answers on the frame bus to the typing, trusted-insert,
// read-back and delivery-check scripts, and checks the record (or nothing) and which scripts ran.

#include "support/job_tables.h"

#include <deque>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/inject/typist.h"
#include "paced_clock.h"
#include "core/ai/thread_cache.h"
#include "base/guarded.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "chat_box_view.h"
#include "claude_tab_editor.h"
#include "support/scripted_frame_bus.h"
#include "tab_clicks.h"
#include "webview/webview_test_support.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::run_async;

constexpr const char* kPrompt = "Please   refactor\nthe parser and keep the tests green";

json row(const std::string& tid, std::optional<std::string> type, const std::string& wid, const std::string& composer) {
  json r{{"tid", tid}, {"dom", {{"webview_id", wid}, {"composer", composer}, {"submit", "#send"}}}};
  if (type) r["type"] = *type;
  return r;
}
json census_of(std::vector<json> rows) {
  return {{"ok", true}, {"groups", json::array({{{"threads", rows}}})}};
}

json act(json fields) {
  fields["td_act"] = true;
  return fields;
}
json typed_ok(bool submitted) { return act({{"ok", true}, {"typed", "Please refactor"}, {"submitted", submitted}}); }
json verdict(bool present, bool still) { return {{"td_verify", true}, {"present", present}, {"still_in_box", still}}; }

// The scripts by their kind; "?" for a script that is not the inject's.
std::string kind_of(const std::string& script) {
  const std::string kind = testing::chat_box_script_kind(script);
  return kind.empty() ? "?" : kind;
}

struct Editor {
  json census = census_of({});
  std::deque<json> mount_censuses;  // the censuses of the mount wait, in turn
  bool census_hangs = false;
  json focus_answer = {{"ok", true}};
  std::map<std::string, std::deque<std::optional<json>>> answers;  // by script kind; the last repeats
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> waits;
  int censuses = 0;
  std::vector<bool> intents;  // the AI-threads intent each census was asked with
};

// The answer of a frame that carries the marker the script's kind does not ask for: given ahead
// of the script's own answer, it becomes the answer whenever the typing takes the wrong marker.
json wrong_marker(const std::string& kind) {
  if (kind.starts_with("check")) return act({{"ok", true}, {"typed", "wrong marker"}, {"submitted", true}});
  return {{"td_verify", true}, {"present", true}, {"still_in_box", false}, {"typed", "wrong marker"}};
}

class InjectDomTest : public ::testing::Test {
 protected:
  void SetUp() override { td::test::fresh_thread_cache(); }

  std::optional<json> inject(const std::string& tid, bool submit, std::optional<ComposerLocation> at = std::nullopt) {
    return run_async(ai_threads_inject_by_dom(delivery_, tid, kPrompt, submit, std::move(at)));
  }

  // The next case's editor, with the census store emptied as well.
  void fresh_editor() {
    *editor_ = Editor{};
    td::test::fresh_thread_cache();
  }

  // The census the mount wait left in the store, without the age the store adds.
  std::optional<json> stored() const {
    std::optional<json> census = ai_threads_cache_get(delivery_.thread_cache(), std::chrono::hours(1), delivery_.clock());
    if (census) census->erase("cache_age_ms");
    return census;
  }

  std::shared_ptr<Editor> editor_ = std::make_shared<Editor>();
  CensusRun census_{.run = [e = editor_](CensusContext context, CensusLimits) -> boost::asio::awaitable<json> {
    ++e->censuses;
    e->intents.push_back(context.intent);
    e->calls.push_back("census");
    if (e->census_hangs) co_await base::sleep_for(5s);
    if (!e->mount_censuses.empty()) {
      json next = e->mount_censuses.front();
      if (e->mount_censuses.size() > 1) e->mount_censuses.pop_front();
      co_return next;
    }
    co_return e->census;
  }};
  // No extension reveals the tab: the focus clicks it in the workbench.
  testing::FramesOnlyEditor no_reveal_;
  // The workbench answers the focus's click. The chat web view's frames: each script is answered
  // by its kind's next answer, behind a frame carrying the other marker; a missing answer leaves
  // that frame alone.
  test::ScriptedFrameBus frames_{[e = editor_](const std::string& script) -> std::vector<webview::FrameEval> {
    if (testing::tab_click_of(script)) {
      e->calls.push_back("focus");
      return {testing::ClaudeEditorFrames::at_code_server().workbench(e->focus_answer.dump())};
    }
    const std::string kind = kind_of(script);
    e->calls.push_back(kind);
    std::vector<json> values{wrong_marker(kind)};
    auto& queue = e->answers[kind];
    if (!queue.empty()) {
      auto value = queue.front();
      if (queue.size() > 1) queue.pop_front();
      if (value) values.push_back(*value);
    }
    return testing::chat_view_answers(values);
  }};
  // The inject's pauses pass at once and are written down; the census's time limit, the one wait
  // of 200 ms, runs on the machine's clock against a census that may hang.
  testing::PickedClock clock_{[e = editor_](base::Duration duration)
                                  -> boost::asio::awaitable<std::optional<base::Duration>> {
    if (duration == 200ms) co_return std::nullopt;
    e->waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    co_return duration;
  }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  Delivery delivery_{{.clock = clock_, .frames = test::ScriptedFrameBus::bus(), .census = census_, .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}, {.dom = {.census_limit = 200ms}}};
};

TEST(InjectNeedle, WordsJoinedBySingleSpacesFirstSixtyCharacters) {
  EXPECT_EQ(inject_needle("  a\t\tb\n\nc  "), "a b c");
  EXPECT_EQ(inject_needle("x\u00a0\u2028y"), "x y");
  EXPECT_EQ(inject_needle(std::string(70, 'z')), std::string(60, 'z'));
  EXPECT_EQ(inject_needle(std::string(59, 'z') + "\u00e9\u00e9"), std::string(59, 'z') + "\u00e9");
  EXPECT_EQ(inject_needle(""), "");
}

TEST(InjectCensusRow, LocationFromTheRowOfTheTid) {
  const json census = census_of({row("g0t0", "codex", "w0", "#a"), row("g0t1", std::nullopt, "w1", "#b"),
                                 json{{"tid", "g0t2"}, {"type", 5}}});
  EXPECT_EQ(census_location(census, "g0t0"), (ComposerLocation{"codex", "w0", "#a", "#send"}));
  // A missing or non-text type is Claude's; a missing dom gives empty texts.
  EXPECT_EQ(census_location(census, "g0t1")->type, "claude");
  EXPECT_EQ(census_location(census, "g0t2"), (ComposerLocation{"claude", "", "", ""}));
  EXPECT_FALSE(census_location(census, "g1t0"));
  EXPECT_FALSE(census_location(json{{"ok", false}, {"error", "refused"}}, "g0t0"));
}

// The typing reaches the chat web view over the frame bus its delivery was handed: the one script
// it sends arrives at that bus.
TEST(InjectDomFrames, TheTypingRunsOverTheDeliverysOwnFrameBus) {
  auto scripts = std::make_shared<base::Guarded<std::vector<std::string>>>();
  const webview::FrameBus frames{.evaluate = [scripts](std::string script, std::vector<std::int64_t>,
                                           std::uint64_t) -> boost::asio::awaitable<std::vector<webview::FrameEval>> {
    {
      std::lock_guard lock(scripts->mutex);
      scripts->value.push_back(script);
    }
    co_return std::vector<webview::FrameEval>{{.origin = "vscode-webview://chat-1",
                                               .url = "vscode-webview://chat-1/index.html",
                                               .value = typed_ok(false).dump(),
                                               .ctx = 1,
                                               .ok = true,
                                               .json = true}};
  }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs = td::test::process_job_table();
  Delivery delivery{{.clock = base::system_clock(), .frames = frames, .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  const std::optional<Typing> typed = run_async(ai_threads_type_by_dom(
      delivery, "g0t1", kPrompt, false, ComposerLocation{"codex", "own-bus-webview", "#box", "#send"}));
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->code, TypingCode::typed);
  EXPECT_EQ(typed->record()["targeting"], "webview-identity");
  EXPECT_EQ(typed->record()["type"], "codex");
  std::lock_guard lock(scripts->mutex);
  ASSERT_EQ(scripts->value.size(), 1u);
  EXPECT_EQ(kind_of(scripts->value.front()), "type");
}

TEST_F(InjectDomTest, TypedSentAndFoundInTheConversation) {
  editor_->census = census_of({row("g0t1", "codex", "w1", "#box")});
  editor_->answers["type"] = {typed_ok(true)};
  editor_->answers["check+resend"] = {verdict(true, false)};
  const auto answer = inject("g0t1", true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"td_act", true}, {"ok", true}, {"typed", "Please refactor"}, {"submitted", true},
                           {"delivered_in_conversation", true}, {"type", "codex"},
                           {"targeting", "webview-identity"}}));
  EXPECT_EQ(editor_->calls, (std::vector<std::string>{"census", "type", "check+resend"}));
  EXPECT_EQ(editor_->waits, (std::vector<std::chrono::milliseconds>{1500ms}));
}

TEST_F(InjectDomTest, WithoutSendNoDeliveryCheck) {
  ai_threads_cache_put(delivery_.thread_cache(), census_of({row("g0t1", "kimi", "w1", "#box")}), delivery_.clock());
  editor_->answers["type"] = {typed_ok(false)};
  const auto answer = inject("g0t1", false);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["submitted"], false);
  EXPECT_FALSE(answer->contains("delivered_in_conversation"));
  // The cached census was young enough: no census ran.
  EXPECT_EQ(editor_->calls, (std::vector<std::string>{"type"}));
}

TEST_F(InjectDomTest, DeliveryCheckVerdicts) {
  struct Case {
    const char* name;
    std::deque<std::optional<json>> resend_check;
    std::deque<std::optional<json>> second_check;
    json ok;
    json delivered;
    bool resent;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no verdict", {std::nullopt}, {}, true, nullptr, false, std::nullopt},
      {"verdict without present", {json{{"td_verify", true}}}, {}, true, nullptr, false, std::nullopt},
      {"never appeared", {verdict(false, false)}, {}, false, false, false,
       "typed and submitted, but the prompt never appeared in the conversation"},
      {"swallowed first send", {verdict(false, true)}, {verdict(true, false)}, true, true, true, std::nullopt},
      {"still there after the resend", {verdict(false, true)}, {verdict(false, true)}, false, false, true,
       "typed, but the send did not go through: the prompt is still in the chat box (pressed send twice)"},
      {"resent, second check silent", {verdict(false, true)}, {std::nullopt}, true, nullptr, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_editor();
    editor_->census = census_of({row("g0t1", "codex", "w1", "#box")});
    editor_->answers["type"] = {typed_ok(true)};
    editor_->answers["check+resend"] = c.resend_check;
    editor_->answers["check"] = c.second_check;
    const auto answer = inject("g0t1", true);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], c.ok);
    EXPECT_EQ((*answer)["submitted"], c.ok);
    EXPECT_EQ((*answer)["delivered_in_conversation"], c.delivered);
    EXPECT_EQ(answer->contains("resent"), c.resent);
    if (c.error) {
      EXPECT_EQ((*answer)["error"], *c.error);
    } else {
      EXPECT_FALSE(answer->contains("error"));
    }
    EXPECT_EQ(editor_->waits.size(), c.resent ? 2u : 1u);
  }
}

TEST_F(InjectDomTest, RichEditorTakesTheTrustedInsertThenReadsBack) {
  editor_->census = census_of({row("g0t0", "claude", "w1", "div[role=textbox]")});
  editor_->answers["type"] = {act({{"ok", false}, {"needs_trusted", true}})};
  editor_->answers["insert"] = {act({{"ok", true}, {"via", "insertText"}})};
  editor_->answers["verify"] = {std::nullopt, act({{"ok", false}, {"error", "the chat box did not accept the text"}}),
                                typed_ok(true)};
  editor_->answers["check+resend"] = {verdict(true, false)};
  const auto answer = inject("g0t0", true);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_FALSE(answer->contains("needs_trusted"));
  EXPECT_EQ(editor_->calls,
            (std::vector<std::string>{"census", "type", "insert", "verify", "verify", "verify", "check+resend"}));
  EXPECT_EQ(editor_->waits, (std::vector<std::chrono::milliseconds>{25ms, 25ms, 1500ms}));
}

TEST_F(InjectDomTest, TrustedInsertFailures) {
  // The insert refused: a record for every kind, Claude included (the trusted road is not a failed typing).
  editor_->census = census_of({row("g0t0", "codex", "w1", "div[role=textbox]")});
  editor_->answers["type"] = {act({{"ok", false}, {"needs_trusted", true}})};
  editor_->answers["insert"] = {act({{"ok", false}, {"via", "insertText"}})};
  EXPECT_EQ(inject("g0t0", true), (json{{"ok", false}, {"type", "codex"}, {"targeting", "webview-identity"},
                                        {"error", "could not send trusted input to the editor"}}));

  // The read-back never succeeds: 60 passes, the last answer stands, nothing sent.
  fresh_editor();
  editor_->census = census_of({row("g0t0", "codex", "w1", "div[role=textbox]")});
  editor_->answers["type"] = {act({{"ok", false}, {"needs_trusted", true}})};
  editor_->answers["insert"] = {act({{"ok", true}})};
  editor_->answers["verify"] = {act({{"ok", false}, {"error", "the chat box did not accept the text"}, {"got", ""}})};
  const auto answer = inject("g0t0", true);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], "the chat box did not accept the text");
  EXPECT_EQ(std::count(editor_->calls.begin(), editor_->calls.end(), "verify"), 60);
  EXPECT_EQ(std::count(editor_->calls.begin(), editor_->calls.end(), "check+resend"), 0);
}

TEST_F(InjectDomTest, ClaudeFailureIsNothingUnlessLocatedOrSent) {
  const json refused = act({{"ok", false}, {"error", "the chat box did not accept the text"}, {"got", ""}});
  const ComposerLocation located{"claude", "w1", "div[role=textbox]", "#send"};
  struct Case {
    const char* name;
    bool handed_in;
    std::deque<std::optional<json>> type;
    std::deque<std::optional<json>> check;
    bool record;
  };
  const Case cases[] = {
      {"census-located, refused box", false, {refused}, {}, false},
      {"census-located, webview silent", false, {std::nullopt}, {}, false},
      {"handed in, refused box", true, {refused}, {}, true},
      {"handed in, webview silent", true, {std::nullopt}, {}, true},
      // Send was pressed: the record stands even without a location, so no second road types it again.
      {"census-located, sent but never appeared", false, {typed_ok(true)}, {verdict(false, false)}, true},
      {"census-located, sent, still in the box twice", false, {typed_ok(true)}, {verdict(false, true)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_editor();
    editor_->census = census_of({row("g0t0", std::nullopt, "w1", "div[role=textbox]")});
    editor_->answers["type"] = c.type;
    editor_->answers["check+resend"] = c.check;
    editor_->answers["check"] = c.check;
    const auto answer = inject("g0t0", true, c.handed_in ? std::optional(located) : std::nullopt);
    ASSERT_EQ(answer.has_value(), c.record);
    if (!answer) continue;
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["type"], "claude");
    EXPECT_EQ((*answer)["targeting"], "webview-identity");
    // A location handed in skips the census.
    EXPECT_EQ(editor_->censuses, c.handed_in ? 0 : 1);
  }
  // The silent webview with a location handed in.
  fresh_editor();
  EXPECT_EQ(inject("g0t0", true, located), (json{{"ok", false}, {"type", "claude"}, {"targeting", "webview-identity"},
                                                  {"error", "this thread's webview did not answer (is the tab still open?)"}}));
}

// A parked AI Threads lets a request's census run only on that request's one-shot intent: the
// typing's censuses, the lookup and the mount wait's, carry the intent it was handed.
TEST_F(InjectDomTest, ItsCensusesCarryTheRequestsIntent) {
  for (const bool intent : {true, false}) {
    SCOPED_TRACE(intent);
    fresh_editor();
    editor_->mount_censuses = {census_of({row("g1t0", "kimi", "", "")}), census_of({row("g1t0", "kimi", "w9", "#box")})};
    editor_->answers["type"] = {typed_ok(false)};
    const auto answer =
        run_async(ai_threads_inject_by_dom(delivery_, "g1t0", kPrompt, false, std::nullopt, CensusContext{.intent = intent}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("ok", false), true) << answer->dump();
    EXPECT_EQ(editor_->intents, (std::vector<bool>{intent, intent}));
  }
}

TEST_F(InjectDomTest, MountWait) {
  // Focus refused: no census pass; Codex gets the record, Claude nothing.
  editor_->census = census_of({row("g1t0", "codex", "", ""), row("g1t1", "claude", "", "")});
  editor_->focus_answer = {{"ok", false}, {"error", "re-census"}};
  EXPECT_EQ(inject("g1t0", true),
            (json{{"ok", false}, {"type", "codex"},
                  {"error", "this thread has no loaded chat box yet (open the tab once so its webview mounts)"}}));
  EXPECT_EQ(editor_->calls, (std::vector<std::string>{"census", "focus"}));
  EXPECT_FALSE(inject("g1t1", true));

  // Focus accepted, the chat box mounts on the third census: that census is stored and typed into.
  fresh_editor();
  const json mounted = census_of({row("g1t0", "kimi", "w9", "#box")});
  editor_->mount_censuses = {census_of({row("g1t0", "kimi", "", "")}), census_of({row("g1t0", "kimi", "w9", "")}),
                             mounted};
  editor_->answers["type"] = {typed_ok(false)};
  auto answer = inject("g1t0", false);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["type"], "kimi");
  EXPECT_EQ(stored(), mounted);
  EXPECT_EQ(editor_->calls, (std::vector<std::string>{"census", "focus", "census", "census", "type"}));
  EXPECT_EQ(editor_->waits, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));

  // It never mounts: twelve passes, then the record.
  fresh_editor();
  editor_->census = census_of({row("g1t0", "antigravity", "", "")});
  answer = inject("g1t0", true);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], "this thread has no loaded chat box yet (open the tab once so its webview mounts)");
  EXPECT_EQ(editor_->censuses, 13);
  EXPECT_FALSE(stored());
}

TEST_F(InjectDomTest, RememberedLocationCountsForNineteenSeconds) {
  editor_->census = census_of({row("g2t0", "codex", "census-wv", "#box")});
  editor_->answers["type"] = {typed_ok(false)};
  const auto now = clock_.now();
  delivery_.composer_locations().remember_at("g2t0", {"codex", "memory-wv", "#box", ""}, now - 19s);
  ASSERT_TRUE(inject("g2t0", false));
  EXPECT_EQ(editor_->censuses, 0);

  delivery_.composer_locations().remember_at("g2t0", {"codex", "memory-wv", "#box", ""}, now - 20s);
  ASSERT_TRUE(inject("g2t0", false));
  EXPECT_EQ(editor_->censuses, 1);

  // A remembered Claude location is not a location handed in: a failed typing still answers nothing.
  editor_->answers["type"] = {std::nullopt};
  delivery_.composer_locations().remember(clock_, "g2t1", {"claude", "memory-wv", "#box", ""});
  EXPECT_FALSE(inject("g2t1", true));
}

TEST_F(InjectDomTest, EachOutcomeCarriesTheCodeItsCallersTellApart) {
  const auto code_of = [this](const std::string& tid, bool submit) -> std::optional<TypingCode> {
    const std::optional<Typing> typed = run_async(ai_threads_type_by_dom(delivery_, tid, kPrompt, submit, std::nullopt));
    if (!typed) return std::nullopt;
    return typed->code;
  };
  // Nothing typed: the census did not answer in time, or the chat box never mounted.
  editor_->census = census_of({row("g0t0", "codex", "w", "#box")});
  editor_->census_hangs = true;
  EXPECT_EQ(code_of("g0t0", true), TypingCode::census_busy);
  fresh_editor();
  editor_->census = census_of({row("g1t0", "antigravity", "", "")});
  EXPECT_EQ(code_of("g1t0", true), TypingCode::not_mounted);

  // What the chat box's page answered.
  struct Case {
    json page;
    TypingCode code;
  };
  const std::vector<Case> cases = {
      {act({{"ok", false}, {"error", "the chat box did not accept the text"}, {"got", ""}}), TypingCode::not_accepted},
      {act({{"ok", false}, {"error", "chat box not found in its own webview"}}), TypingCode::no_box},
      {act({{"ok", false}, {"error", "the chat box still holds other text, refusing to send it"}}), TypingCode::failed},
      {typed_ok(false), TypingCode::typed},
  };
  for (const Case& c : cases) {
    fresh_editor();
    editor_->census = census_of({row("g0t0", "codex", "w", "#box")});
    editor_->answers["type"] = {c.page};
    EXPECT_EQ(code_of("g0t0", false), c.code) << c.page.dump();
  }
  // A silent web view answers a record of its own.
  fresh_editor();
  editor_->census = census_of({row("g0t0", "codex", "w", "#box")});
  editor_->answers["type"] = {std::nullopt};
  EXPECT_EQ(code_of("g0t0", true), TypingCode::failed);
}

TEST_F(InjectDomTest, NoRowOrNoCensus) {
  editor_->census = census_of({row("g0t0", "codex", "w", "#box")});
  EXPECT_FALSE(inject("g5t5", true));
  editor_->census = json{{"ok", false}, {"error", "AI Threads is not active"}};
  EXPECT_FALSE(inject("g0t0", true));
  editor_->census_hangs = true;
  EXPECT_EQ(inject("g0t0", true),
            (json{{"ok", false}, {"error", "could not read the editor census in time (workbench busy); try again"}}));
}

}  // namespace
}  // namespace td::ai
