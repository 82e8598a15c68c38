// POST /ai-threads/run-prompt against the editor rig: a prompt typed into an open Claude thread by
// its tab id and by its session id, proved by the transcript the stand-in writes; a tab whose
// panel writes into another conversation, a prompt left unsent, the front tab kept, and threads
// in two editor groups.

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "support/job_tables.h"
#include "ai/census/census.h"
#include "ai/inject/evidence.h"
#include "ai/jobs/run_prompt_routes.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/ai/job_state/sid_delivery.h"
#include "core/ai/thread_cache.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/fresh_stores.h"
#include "webview/webview_test_support.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kRunPromptRigRegistered = (EditorRig::shared(), true);

class RunPromptRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    ai_threads_activate();
    install_run_prompt_routes(run_prompt_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  // The first census row that fits, once a census shows one (null when none did within a minute).
  static json row_where(const std::function<bool(const json&)>& fits) {
    json found;
    rig().wait_until(
        [&] {
          const json census = test::run_on_rig(rig(), td::test::slot_census({.intent = true}));
          for (const json& group : census.value("groups", json::array())) {
            for (const json& row : group.value("threads", json::array())) {
              if (row.value("tid", json()).is_string() && fits(row)) {
                found = row;
                return true;
              }
            }
          }
          return false;
        },
        60s, 500ms);
    return found;
  }

  // The tab id of the first census row with that member's value.
  static std::string tab_of(const char* member, const std::string& value) {
    const json row = row_where([&](const json& r) { return r.value(member, "") == value; });
    return row.is_object() ? row["tid"].get<std::string>() : std::string();
  }

  json post(const json& body) {
    const ::td::test::Reply reply = test::send_on_rig(rig(), harness_, "POST", "/ai-threads/run-prompt", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // Starts the conversation of the Claude tab at `tid` with a first prompt by tab id; its session id
  // once the census shows it on that tab.
  std::string start_conversation(const std::string& tid, const std::string& prompt) {
    const json answer = post({{"prompt", prompt}, {"tid", tid}});
    EXPECT_EQ(answer["state"], "delivered") << answer.dump();
    const std::vector<std::string> sids = delivered_to_sids(answer.value("delivered_to", json()));
    EXPECT_LE(sids.size(), 1u) << answer.dump();
    // On a loaded machine the panel can write its new session after the answer came back, so the
    // census is asked until that tab names one.
    const std::string sid = sid_at(tid);
    if (!sids.empty()) {
      EXPECT_EQ(sids[0], sid) << answer.dump();
    }
    return sid;
  }

  // The session id the census shows on the tab at `tid`, once it shows one.
  static std::string sid_at(const std::string& tid) {
    const json row = row_where([&](const json& r) {
      return r["tid"] == tid && r.value("sid", json()).is_string() && !r["sid"].get<std::string>().empty();
    });
    return row.is_object() ? row["sid"].get<std::string>() : std::string();
  }

  // How many times the Claude pages sent exactly this text.
  static long sends_of(const std::string& text) {
    const auto lines = rig().state_log("claude-sent.jsonl");
    return std::count_if(lines.begin(), lines.end(), [&](const json& line) {
      return line.value("type", "") == "send" && line.value("text", "") == text;
    });
  }

  // What the composer of the Claude page titled `title` holds ("" when no such page answers).
  static std::string box_of(const std::string& title, const std::string& set_to = {}, bool set = false) {
    const std::string script = "(function (t, set, v) {\n"
                               "  if (document.title !== t) return '';\n"
                               "  var box = document.querySelector('[data-rig-composer]');\n"
                               "  if (!box) return '';\n"
                               "  if (set) box.innerText = v;\n"
                               "  return JSON.stringify(box.innerText);\n"
                               "})(" + json(title).dump() + ", " + (set ? "true" : "false") + ", " +
                               json(set_to).dump() + ")";
    for (const auto& frame : rig().eval_all_frames(script)) {
      if (frame.ok && !frame.value.empty()) return json::parse(frame.value).get<std::string>();
    }
    return {};
  }

  // How many sent prompts the Claude page titled `title` shows in its conversation (-1 when no such
  // page answers). A new state replaces the page's whole screen, shown prompts included.
  static int shown_sent(const std::string& title) {
    const std::string script = "(function (t) {\n"
                               "  if (document.title !== t) return '';\n"
                               "  return String(document.querySelectorAll('.rig-sent').length);\n"
                               "})(" + json(title).dump() + ")";
    for (const auto& frame : rig().eval_all_frames(script)) {
      if (frame.ok && !frame.value.empty()) return std::stoi(frame.value);
    }
    return -1;
  }

  json status_of(const std::string& job) {
    return test::send_on_rig(rig(), harness_, "GET", "/ai-threads/run-prompt/status?job=" + job, std::nullopt).json();
  }

  // The delivery check looks once at the conversation after its wait: the stand-in's panel shows a
  // sent prompt well within the program's 1.5 s on a quiet computer, but on a busy one it has come
  // later than that, and the check then found nothing although the prompt was there.
  static Delivery::Options patient() {
    Delivery::Options options;
    options.dom.check_wait = std::chrono::milliseconds(5000);
    return options;
  }
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}, patient()};
  RunPromptRoutes run_prompt_{.delivery = delivery_, .wake_editor = workspace::wake_editor_for_work};
  test::DispatchHarness harness_;
};

TEST_F(RunPromptRigTest, ByTabIdThenBySessionIdIntoAnOpenClaudeThread) {
  rig().set_agent_state("claude", {{"echo", true}, {"title", "Fix parser"}, {"ai_title", "Fix parser"}});
  auto opened = rig().open_agent("claude", 0);
  ASSERT_TRUE(opened) << opened.error();
  const std::string tid = tab_of("type", "claude");
  ASSERT_FALSE(tid.empty()) << "no Claude row in the census";

  json answer = post({{"prompt", "First prompt by tab id, \"quoted\" and C:\\path"}, {"tid", tid}, {"job", "by-tid"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "delivered") << answer.dump();
  ASSERT_TRUE(answer["delivered_to"].is_array()) << answer.dump();
  ASSERT_EQ(answer["delivered_to"].size(), 1u) << answer.dump();
  // The conversation the first prompt started: its transcript's name is its session id.
  const std::vector<std::string> sids = delivered_to_sids(answer["delivered_to"]);
  ASSERT_EQ(sids.size(), 1u);
  const std::string sid = sids[0];
  ASSERT_EQ(tab_of("sid", sid), tid) << "the census does not show the session on its tab";

  answer = post({{"prompt", "Second prompt by session id"}, {"sid", sid}, {"job", "by-sid"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "delivered") << answer.dump();
  EXPECT_EQ(answer["confirmed"], true) << answer.dump();
  EXPECT_EQ(answer["tid"], tid);
  EXPECT_EQ(answer["delivered_to_sids"], json({sid}));

  const json status = test::send_on_rig(rig(), harness_, "GET", "/ai-threads/run-prompt/status?job=by-sid", std::nullopt).json();
  EXPECT_EQ(status["terminal"], true);
  EXPECT_EQ(status["succeeded"], true);
  EXPECT_EQ(status["human"], "delivered to Claude Code");
}

TEST_F(RunPromptRigTest, APanelWritingIntoAnotherConversationIsMisroutedBySessionId) {
  rig().set_agent_state("claude", {{"echo", true}, {"title", "Alpha"}, {"ai_title", "Alpha"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  const std::string tid = tab_of("type", "claude");
  ASSERT_FALSE(tid.empty());
  const std::string sid = start_conversation(tid, "Start Alpha");
  ASSERT_FALSE(sid.empty()) << "the census never showed the conversation on its tab";

  // From now on the tab's panel writes into another conversation, while the census still names
  // the first one on that tab.
  const std::string other = "7c1e55a2-3b1f-4f6e-9d2a-4b8c1e0f6a93";
  ASSERT_GT(shown_sent("Alpha"), 0);
  rig().set_agent_state("claude", {{"echo", true}, {"title", "Alpha"}, {"ai_title", "Alpha"}, {"session", other}});
  // The panel takes the new state on its own poll and redraws its screen; a redraw after the next
  // prompt was typed would wipe that prompt from the conversation the delivery check reads.
  ASSERT_TRUE(rig().wait_until([] { return shown_sent("Alpha") == 0; }, 30s)) << "the panel never took its new state";
  ASSERT_EQ(tab_of("sid", sid), tid);

  json answer = post({{"prompt", "Meant for Alpha"}, {"sid", sid}, {"job", "mis-sid"}});
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["state"], "misrouted") << answer.dump();
  EXPECT_EQ(answer["misrouted"], true);
  EXPECT_EQ(answer["tid"], tid);
  EXPECT_EQ(answer["delivered_to_sids"], json({other})) << answer.dump();
  EXPECT_EQ(answer["error"], "the prompt appeared in " + other + " instead of " + sid);
  EXPECT_EQ(sends_of("Meant for Alpha"), 1);  // sent once, no second try anywhere
  EXPECT_EQ(status_of("mis-sid")["state"], "misrouted");

  // By tab id the typing is what counts; the evidence names the conversation that got it.
  answer = post({{"prompt", "By tab, wherever it lands"}, {"tid", tid}, {"job", "mis-tid"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "delivered");
  EXPECT_EQ(delivered_to_sids(answer["delivered_to"]), std::vector<std::string>{other}) << answer.dump();
}

TEST_F(RunPromptRigTest, SubmitFalseLeavesThePromptInTheChatBox) {
  rig().set_agent_state("claude", {{"echo", true}, {"title", "Drafts"}, {"ai_title", "Drafts"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  const std::string tid = tab_of("type", "claude");
  ASSERT_FALSE(tid.empty());
  const std::string sid = start_conversation(tid, "Start Drafts");
  ASSERT_FALSE(sid.empty());

  const std::string by_tab = "Left here by tab, \"unsent\"";
  json answer = post({{"prompt", by_tab}, {"tid", tid}, {"submit", false}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["delivered_to"], json()) << answer.dump();
  EXPECT_EQ(box_of("Drafts"), by_tab);
  EXPECT_EQ(sends_of(by_tab), 0);

  box_of("Drafts", "", true);
  const std::string by_session = "Left here by session";
  answer = post({{"prompt", by_session}, {"sid", sid}, {"submit", false}, {"job", "prefill"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "delivered") << answer.dump();
  EXPECT_EQ(answer["submitted"], false);
  EXPECT_EQ(answer["delivered_to"], json());
  EXPECT_FALSE(answer.contains("confirmed"));
  EXPECT_EQ(box_of("Drafts"), by_session);
  EXPECT_EQ(sends_of(by_session), 0);
  EXPECT_EQ(status_of("prefill")["human"], "delivered to Claude Code");
}

TEST_F(RunPromptRigTest, FocusFalsePutsTheFrontTabBack) {
  // Two Codex conversations in one group; the one behind has no chat view until it is shown, so
  // typing into it brings it forward.
  const std::string behind = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f6b01";
  const std::string in_front = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f6b02";
  rig().set_agent_state("codex", {{"echo", true}});
  TD_ASSERT_RIG_STEP(rig().focus_group(0));
  for (const std::string& sid : {behind, in_front}) {
    TD_ASSERT_RIG_STEP(rig().command("vscode.openWith", json::array({{{"__uri", "openai-codex://route/local/" + sid}},
                                                             "chatgpt.conversationEditor", {{"preview", false}}})));
    ASSERT_FALSE(tab_of("sid", sid).empty());
  }
  auto front_tab = []() -> std::string {
    const auto tabs = rig().tabs();
    if (!tabs) return {};
    for (const json& tab : *tabs) {
      if (tab.value("groupIndex", -1) == 0 && tab.value("active", false)) {
        return "g0t" + std::to_string(tab.value("tabIndex", -1));
      }
    }
    return {};
  };
  ASSERT_EQ(tab_of("sid", in_front), "g0t1");
  ASSERT_EQ(front_tab(), "g0t1");

  const std::string prompt = "Quietly, into the tab behind";
  const json answer = post({{"prompt", prompt}, {"tid", "g0t0"}, {"focus", false}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["focus_restored"], json({{"ok", true}, {"revealed", {{{"ok", true}, {"tid", "g0t1"}}}}, {"unchanged", false}}))
      << answer.dump();
  EXPECT_EQ(front_tab(), "g0t1");
  // The panel records its send after the program saw it land.
  auto sends = [&] {
    const auto sent = rig().state_log("codex-sent.jsonl");
    return std::count_if(sent.begin(), sent.end(), [&](const json& line) { return line.value("text", "") == prompt; });
  };
  EXPECT_TRUE(rig().wait_until([&] { return sends() >= 1; }, 10s));
  EXPECT_EQ(sends(), 1);
}

TEST_F(RunPromptRigTest, ThreadsInTwoGroupsGetTheirOwnPrompts) {
  rig().set_agent_state("claude", {{"echo", true},
                                   {"title", "Left"},
                                   {"ai_title", "Left"},
                                   {"panels", {{"2", {{"title", "Right"}, {"ai_title", "Right"}}}}}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  const std::string left_tid = tab_of("label", "Left");
  ASSERT_FALSE(left_tid.empty());
  const std::string left = start_conversation(left_tid, "Start Left");
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  const std::string right_tid = tab_of("label", "Right");
  ASSERT_EQ(right_tid, "g1t0");
  // Until the census can tell the two chat views apart (by a tab's web-view id or a title only one
  // view shows), it pairs each group's active tab with a visible view by order alone, which can
  // cross two fresh panels; the prompts are meant for tabs it tells apart.
  for (const std::string& tid : {left_tid, right_tid}) {
    const json bound = row_where([&](const json& r) {
      const std::string via = r.value("dom", json::object()).value("via", "");
      return r["tid"] == tid && (via == "title" || via == "webview-id");
    });
    ASSERT_TRUE(bound.is_object()) << tid << " was never bound by its title or its web view's id";
  }
  const std::string right = start_conversation(right_tid, "Start Right");
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(right.empty());
  ASSERT_NE(left, right);

  for (const auto& [sid, tid] : {std::pair{left, left_tid}, std::pair{right, right_tid}}) {
    const std::string prompt = "For " + tid + " only";
    const json answer = post({{"prompt", prompt}, {"sid", sid}});
    EXPECT_EQ(answer["state"], "delivered") << answer.dump();
    EXPECT_EQ(answer["tid"], tid) << answer.dump();
    EXPECT_EQ(answer["delivered_to_sids"], json({sid})) << answer.dump();
    EXPECT_EQ(sends_of(prompt), 1);
  }
}

}  // namespace
}  // namespace td::ai
