// A run-prompt's new Antigravity conversation through the stand-in editor extension, with the
// chat frames answering the compose runs in a workbench page on the frame bus: the reused tab, the
// side bar and its move to a tab, the open that fails, the prompt that does not land, and the
// final job state of each.

#include <gtest/gtest.h>

#include <memory>

#include "core/ai/job_state/job_table.h"
#include "support/job_tables.h"
#include "ai/jobs/run_prompt.h"
#include "ai/jobs/wait_for_hooks.h"
#include "ai/threads/antigravity.h"
#include "ai/threads/new_threads.h"
#include "antigravity_workbench.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the new-conversation road end to end on three linked members: jobs_ holds the job records,
// delivery_ is built on jobs_, and threads_ is built on delivery_. Members are initialised in
// declaration order, so that order has to stay. The extension side is scripted per test with
// start_on and behave, the chat frames with frames_answer; a test that never calls start_on runs
// with the extension down.
class AntigravityThread : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
  }
  // The spawned tasks are waited for first, while the fixture's members and the base class's
  // set-up still exist. A job that ends as "submitted" is parked for the hooks, and its watcher
  // can outlast the answer the test has already checked.
  void TearDown() override {
    base::wait_for_spawned_tasks(5s);
    ExtensionClientTest::TearDown();
  }

  // The chat frames answer every compose run with `answer`.
  void frames_answer(const json& answer) { page_.answer({json(answer.dump())}); }
  // Opens the job record before running the road, because the road is handed only the job's id and
  // state_of later reads the same table. Tests that call this twice use a second id ("j", then
  // "k"), so each run has its own record.
  json open(const std::string& job, bool submit) {
    ai_job_open(jobs_, delivery_.clock(), job, {{"new", true}, {"type", "antigravity"}});
    return ::td::test::run_on_tasks(ai_threads_new_antigravity_thread(threads_, job, "hello", submit, false));
  }
  // An id that is not in the table, or a record without a state, gives an empty string, so the
  // comparison fails instead of throwing.
  std::string state_of(const std::string& job) {
    return ai_threads_backend_job(jobs_, job).value_or(json::object()).value("state", std::string());
  }

  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // Short: a parked job's watcher ends before the test does.
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::installed_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}, {.hooks = HookWaitOptions{.quiet = 50ms, .still = 1ms}}};
  // The frames are never waited for: a run that found no composer goes again at once.
  NewThreads threads_{
      {.clock = base::system_clock(),
       .frames_changed = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; },
       .census = td::test::slot_census_run(), .delivery = delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()},
      {.antigravity = AntigravityOptions{.between_attempts = 1ms, .attempts = 2, .extension_request = 5000ms,
                                         .reused_tab_settle = 0ms, .sidebar_settle = 0ms, .before_move = 0ms}}};
  // Starts with no answers, so a compose run gets no frame result until frames_answer is called.
  // That helper queues a single answer, and the page repeats its last one, so retries and later
  // opens see the same answer until it is replaced.
  testing::AntigravityWorkbench page_;
};

// The surface is what matters here: a prompt reported as typed in the side bar makes the road ask
// for the move to a tab.
const json kTyped = {{"ok", true}, {"submitted", true}, {"surface", "sidebar"}};

TEST_F(AntigravityThread, WithoutTheExtensionNothingOpens) {
  // The frames would accept the prompt, so the failure below can only come from opening the
  // conversation.
  frames_answer(kTyped);
  const json answer = open("j", true);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "could not open Antigravity");
  EXPECT_EQ(answer["state"], "open_failed");
  EXPECT_EQ(answer["job"], "j");
  EXPECT_EQ(answer["target"], "new");
  EXPECT_EQ(answer["new_thread"]["ok"], false);
  // The text between the prefix and the route is left out of the check; only the two ends of the
  // message are fixed.
  const std::string error = answer["new_thread"]["error"];
  EXPECT_TRUE(error.starts_with("velk-vscode :") && error.contains(" /ai/new: ")) << error;
  EXPECT_EQ(answer["_hints"]["note"],
            "new_thread carries velk-vscode's answer. Is the Google Antigravity extension installed and signed in? "
            "velk-vscode 1.1.29+ is needed.");
  // The returned answer and the stored record are separate, so the final state is checked in both.
  EXPECT_EQ(state_of("j"), "open_failed");
}

TEST_F(AntigravityThread, ASideBarConversationIsTypedThenShownAsATab) {
  auto& ext = start_on(0);
  // A closed panel rules out reusing a tab, so the conversation opens in the side bar first.
  ext.behave("/ai/panel", {{"status", 200}, {"body", R"({"panel":"closed"})"}});
  ext.behave("/ai/new", {{"status", 200}, {"body", R"({"ok":true,"tab_seen":true})"}});
  frames_answer(kTyped);
  const json answer = open("j", true);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["state"], "submitted") << "parked for the hooks";
  EXPECT_EQ(answer["surface"], "tab");
  EXPECT_EQ(answer["move"], (json{{"ok", true}, {"tab_seen", true}}));
  // Reuse is reported by the member's presence, whereas a move that did not happen is present as
  // null, as the second run below shows.
  EXPECT_FALSE(answer.contains("reused_tab"));
  std::vector<json> bodies;
  for (const json& request : ext.requests_to("/ai/new")) bodies.push_back(request["body"]);
  // Order matters: the first request starts the conversation in the side bar, the second shows it
  // as a tab. `start` false appears only in the move.
  EXPECT_EQ(bodies, (std::vector<json>{{{"type", "antigravity"}, {"surface", "sidebar"}},
                                       {{"type", "antigravity"}, {"surface", "tab"}, {"start", false}}}));
  const json job = ai_threads_backend_job(jobs_, "j").value_or(json());
  EXPECT_TRUE(job.contains("submitted_ms")) << job.dump();
  EXPECT_EQ(job["surface"], "tab");
  EXPECT_EQ(job["type"], "antigravity");

  // Typed straight into a tab: no move. Not sent: finished as delivered.
  frames_answer({{"ok", true}, {"surface", "tab"}});
  const json unsent = open("k", false);
  EXPECT_EQ(unsent["state"], "delivered");
  EXPECT_EQ(unsent["surface"], "tab");
  EXPECT_EQ(unsent["move"], nullptr);
  // Two requests from "j" (open and move) and one from "k", whose frames already reported a tab.
  EXPECT_EQ(ext.requests_to("/ai/new").size(), 3u);
}

TEST_F(AntigravityThread, AnOpenTabIsReusedWhenTheExtensionStartsAConversationInIt) {
  auto& ext = start_on(0);
  ext.behave("/ai/panel", {{"status", 200}, {"body", R"({"panel":"live"})"}});
  ext.behave("/ai/new", {{"status", 200}, {"body", R"({"ok":true})"}});
  // The frames name no surface here, so the "tab" in the answer comes from the reused tab and not
  // from the page.
  frames_answer({{"ok", true}});
  const json answer = open("j", false);
  EXPECT_EQ(answer["reused_tab"], true);
  EXPECT_EQ(answer["surface"], "tab");
  EXPECT_EQ(answer["state"], "delivered");
  EXPECT_EQ(answer["_hints"]["note"],
            "A new conversation in the Antigravity tab that was already open (the side bar keeps the previous one).");
  ASSERT_EQ(ext.requests_to("/ai/new").size(), 1u);
  EXPECT_EQ(ext.requests_to("/ai/new")[0]["body"], (json{{"type", "antigravity"}, {"surface", "tab"}}));

  // The extension could not start one in the tab: the side bar is tried, and fails the same way.
  ext.behave("/ai/new", {{"status", 200}, {"body", R"({"ok":false,"error":"busy"})"}});
  // The same "busy" answer meets both tries, so one run adds two requests: 1 + 2 = 3, with the
  // side bar last.
  const json failed = open("k", true);
  EXPECT_EQ(failed["state"], "open_failed");
  EXPECT_EQ(failed["new_thread"], (json{{"ok", false}, {"error", "busy"}}));
  const auto asked = ext.requests_to("/ai/new");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2]["body"]["surface"], "sidebar");
}

// An extension that opens the conversation but answers with no JSON has still opened it, in the
// tab it reuses as in the side bar.
TEST_F(AntigravityThread, AnOpenAnsweredWithoutJsonCountsAsOpened) {
  auto& ext = start_on(0);
  ext.behave("/ai/panel", {{"status", 200}, {"body", R"({"panel":"live"})"}});
  // An empty body is not JSON, so the open is recorded as ok with a note in place of the
  // extension's own answer.
  ext.behave("/ai/new", {{"status", 200}, {"body", ""}});
  frames_answer({{"ok", true}, {"surface", "tab"}});
  const json reused = open("j", false);
  EXPECT_EQ(reused["ok"], true) << reused;
  EXPECT_EQ(reused["reused_tab"], true);
  EXPECT_EQ(reused["new_thread"], (json{{"ok", true}, {"note", "no JSON answer"}}));
  EXPECT_EQ(reused["state"], "delivered");

  ext.behave("/ai/panel", {{"status", 200}, {"body", R"({"panel":"closed"})"}});
  // Even a 500 counts as opened when its body is not JSON; a JSON body with `ok` false, as in the
  // test above, is what fails an open.
  ext.behave("/ai/new", {{"status", 500}, {"body", "<html>upstream</html>"}});
  frames_answer(kTyped);
  // The frames report the side bar, so a move follows and gets the same non-JSON reply. With
  // submit false the job ends "delivered", although kTyped itself says submitted.
  const json sidebar = open("k", false);
  EXPECT_EQ(sidebar["new_thread"], (json{{"ok", true}, {"note", "no JSON answer"}}));
  EXPECT_EQ(sidebar["move"], (json{{"ok", true}, {"note", "no JSON answer"}}));
  EXPECT_EQ(sidebar["state"], "delivered");
}

TEST_F(AntigravityThread, APromptThatDidNotLandEndsInjectFailed) {
  auto& ext = start_on(0);
  // No /ai/panel behaviour is set, so no live panel is reported and the side bar is used.
  ext.behave("/ai/new", {{"status", 200}, {"body", R"({"ok":true,"tab_seen":true})"}});
  // This error allows another run, and the page repeats it, so the fixture's limit of 2 attempts
  // is what ends the delivery.
  frames_answer({{"ok", false}, {"error", "no chat composer in this frame"}});
  const json answer = open("j", true);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["state"], "inject_failed");
  EXPECT_EQ(answer["surface"], "sidebar");
  EXPECT_EQ(answer["move"], nullptr);
  EXPECT_EQ(answer["_hints"]["note"], "Antigravity opened but the prompt did not land; inject carries the frames' answers.");
  // The one request is the open itself: with nothing typed, no move to a tab is asked for.
  EXPECT_EQ(ext.requests_to("/ai/new").size(), 1u);
  EXPECT_EQ(state_of("j"), "inject_failed");
}

TEST_F(AntigravityThread, OnlyAntigravityTakesThisRoad) {
  // Only one type has a road in this table, so any other type has to be turned down by
  // open_new_thread_in.
  const RunPromptNewThread roads{.roads = {{"antigravity", [this](RunPromptRequest r, std::string type) {
                                  return antigravity_thread_road(threads_, std::move(r), std::move(type));
                                }}}};
  // Holds `roads` by reference, so the table must outlive each run; run_on_tasks hands back the
  // finished result, which keeps both in scope here.
  const NewThreadRoad open_new = [this, &roads](RunPromptRequest r, std::string type) {
    return open_new_thread_in(delivery_.jobs(), delivery_.clock(), roads, std::move(r), std::move(type));
  };
  ai_job_open(jobs_, delivery_.clock(), "c", {{"new", true}});
  RunPromptRequest request;
  request.job = "c";
  request.prompt = "hello";
  // The road is chosen by the type argument; the request carries just the job and the prompt.
  const json other = ::td::test::run_on_tasks(open_new(request, "codex"));
  EXPECT_EQ(other["error"], "opening a new Codex thread is not available in this build");
  // The whole run-prompt operation with no editor.
  frames_answer(kTyped);
  const json body = {{"prompt", "hi"}, {"new", true}, {"type", "antigravity"}};
  ai_job_open(jobs_, delivery_.clock(), "a", body);
  // Goes in through the run-prompt operation, with open_new as its way to a new thread. The
  // extension was never started, so the refusal is the road's own "could not open Antigravity",
  // which shows that the type in the body reached the right road.
  const json answer = ::td::test::run_on_tasks(ai_threads_run_prompt_impl(delivery_, nullptr, body, "a", {}, open_new));
  EXPECT_EQ(answer["error"], "could not open Antigravity");
  EXPECT_EQ(answer["state"], "open_failed");
  EXPECT_EQ(state_of("a"), "open_failed");
}

}  // namespace
}  // namespace td::ai
