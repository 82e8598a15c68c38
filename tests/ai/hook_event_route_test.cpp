// POST /ai-threads/hook-event over real HTTP against this build's control server: numbering and
// the log line, the refusal of web pages, Claude session records (read back through
// GET /ai-threads/tabs), questions, activity, hook-driven jobs and the census refresh.

#include <atomic>

#include <gtest/gtest.h>

#include "core/ai/job_state/claude_session_records.h"
#include "support/job_tables.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "core/ai/ai.h"
#include "ai/census/census_refresh.h"
#include "ai/census/thread_routes.h"
#include "ai/inject/card_answers.h"
#include "ai/jobs/hook_event_routes.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/job_state/sid_delivery.h"
#include "core/ai/pending_questions.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "control/dispatch_harness.h"
#include "base/tasks.h"
#include "job_clock_fixture.h"
#include "new_tab_support.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "core/workspace/exec/editor_exec.h"
#include "support/editor_front.h"
#include "support/fresh_stores.h"
#include "support/test_telemetry.h"
#include "support/slot_census.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The payload is dumped to text before it goes into the body, so the request carries JSON inside a
// JSON string. The route reads a payload only in that form; an object in its place counts as no
// payload.
json hook(const std::string& name, const std::string& ai, const json& payload) {
  return {{"ai", ai}, {"hook", name}, {"payload", payload.dump()}};
}

// Runs the hook and thread routes behind one HTTP server, so a test posts a hook and then looks at
// the job table, the process-wide stores or the tabs route. Members are initialised in declaration
// order: the census counter and the delivery lock must stay above the hook events object, whose
// initializer uses both.
class HookEventRouteTest : public test::JobClockTest {
 protected:
  // The program's own probes on the real clock.
  ThreadRoutes thread_routes_{{.probe = workspace::wsl_exec_velk,
                               .clock = base::system_clock(),
                               .poll_clock = base::system_clock(),
                               .jobs = jobs_, .cache = process_thread_cache(), .census = td::test::slot_census_run()}};
  // All members exist before this body runs, so the hook events object declared further down can
  // already be installed here. The thread cache is shared by the whole process and is emptied for
  // each test, since tests expect their first event to be number 1.
  HookEventRouteTest() {
    install_prompt_jobs(hook_events_);
    install_thread_routes(thread_routes_);
    td::test::fresh_thread_cache();
  }

  json post(const json& body) { return post_text(body.dump()); }
  // Expects 200 whatever the text is, because malformed bodies are answered and numbered like good
  // ones. A refusal has to go through the page variant below, which leaves the status to the
  // caller.
  json post_text(const std::string& body) {
    const ::td::test::Reply reply = harness_.post("/ai-threads/hook-event", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  ::td::test::Reply post_from_page(const std::string& origin, const json& body) {
    // The request is built by hand because it needs an Origin header, which is what marks it as
    // coming from a web page.
    net::HttpRequest request;
    request.method = "POST";
    request.url = harness_.url("/ai-threads/hook-event");
    request.body = body.dump();
    request.headers.add("Content-Type", "application/json");
    request.headers.add("Origin", origin);
    auto answer = net::fetch(request);
    EXPECT_TRUE(answer.has_value());
    // A failed expectation does not stop the function, so an empty reply is returned here rather
    // than reading an answer that never came.
    if (!answer) return {};
    return ::td::test::Reply{answer->status, answer->headers, answer->body};
  }

  // The census refreshes the hooks started have ended before the test that counts them.
  ~HookEventRouteTest() override { base::wait_for_spawned_tasks(std::chrono::seconds(10)); }

  // Every census refresh a hook started, once it has ended.
  int censuses_run() {
    // Refreshes run as spawned tasks, so reading the counter without waiting could miss one still
    // under way. The number is a running total for the test, not the count since the last call.
    EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(10)));
    return *censuses_;
  }

  std::shared_ptr<std::atomic<int>> censuses_ = std::make_shared<std::atomic<int>>(0);
  // The prompts telemetry counted in this process's configuration folder.
  static int prompts_counted() {
    // A missing file counts as 0. The file is not reset by this fixture, so a test should compare
    // with a reading taken beforehand, not with a fixed number.
    auto text = base::read_text_file(base::dirs_path("telemetry-prompt-count.txt"));
    return text ? std::stoi(*text) : 0;
  }
  // The census a hook starts, counted; it answers nothing, so the thread cache stays as it was.
  base::AsyncMutex delivery_lock_;
  HookEvents hook_events_{{.clock = base::system_clock(), .jobs = jobs_, .delivery_lock = delivery_lock_,
                           .telemetry = td::test::test_telemetry(),
                           .cache = td::ai::process_thread_cache(),
                           .refresh = testing::counting_census_refresh(censuses_)}};
  ::td::test::DispatchHarness harness_;
};

TEST_F(HookEventRouteTest, AClaudeSessionStartIsNumberedLoggedAndRecorded) {
  const json started = post(hook("SessionStart", "claude",
                                 {{"session_id", "c-1"},
                                  {"source", "startup"},
                                  {"transcript_path", "/home/u/.claude/projects/w/c-1.jsonl"},
                                  {"cwd", "/home/u/w"}}));
  // The whole object is compared, so an extra key in the answer would fail the test too.
  EXPECT_EQ(started, json({{"event_number", 1}, {"ok", true}}));
  EXPECT_TRUE(::td::test::wait_for_log("[ai-threads] hook event #1: SessionStart (claude)"));

  const json tabs = harness_.get("/ai-threads/tabs").json();
  ASSERT_EQ(tabs["claude_sessions"].size(), 1u) << tabs.dump();
  const json record = tabs["claude_sessions"][0];
  EXPECT_EQ(record["via"], "hook");
  EXPECT_EQ(record["session_id"], "c-1");
  EXPECT_EQ(record["source"], "startup");
  EXPECT_EQ(record["transcript_path"], "/home/u/.claude/projects/w/c-1.jsonl");
  EXPECT_EQ(record["cwd"], "/home/u/w");
  EXPECT_EQ(ai_threads_hook_sessions().at(0).first_hook, "SessionStart");

  // A web page at an admitted origin (the editor's, its port held as its front holds it) is
  // refused and takes no number.
  const td::test::HeldEditorPort front;
  // The refused event is a Stop for the session already known. Had it been handled, the session's
  // last hook would read Stop instead of SessionStart, and the next accepted event would be number
  // 3 instead of 2.
  const auto refused = post_from_page("http://localhost:7380", hook("Stop", "claude", {{"session_id", "c-1"}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(),
            json({{"error", "request refused: this route takes no requests from web pages"}, {"ok", false}}));
  EXPECT_EQ(ai_threads_hook_sessions().at(0).last_hook, "SessionStart");
  EXPECT_EQ(post(hook("Stop", "claude", {{"session_id", "c-1"}}))["event_number"], 2);
}

TEST_F(HookEventRouteTest, BodiesThatAreNotHookEventsStillCount) {
  EXPECT_EQ(post_text("not json")["event_number"], 1);
  EXPECT_TRUE(::td::test::wait_for_log("[ai-threads] hook event #1: ? (claude)"));
  EXPECT_EQ(post_text("")["event_number"], 2);
  // A payload given as an object rather than JSON text is no payload: no session is noted.
  EXPECT_EQ(post({{"hook", "SessionStart"}, {"ai", "claude"}, {"payload", {{"session_id", "obj"}}}})["event_number"], 3);
  // This payload is text but cut off in the middle, so no session can be read from it. It is still
  // kept as the last event's payload, exactly as it came.
  EXPECT_EQ(post({{"hook", "Stop"}, {"ai", "codex"}, {"payload", "{\"session_id\": \"cut"}})["event_number"], 4);
  EXPECT_TRUE(ai_threads_hook_sessions().empty());
  EXPECT_TRUE(ai_claude_sessions_list(50).empty());
  EXPECT_EQ(ai_threads_hook_last(td::ai::process_thread_cache())->body["payload"], "{\"session_id\": \"cut");
  // A hook line with a line break cannot forge a line of its own.
  post({{"hook", "Stop\n[ai-threads] forged"}, {"ai", "claude"}});
  EXPECT_TRUE(::td::test::wait_for_log("hook event #5"));
  // Only a line that begins with the forged text would fail here; the same words further along a
  // line are allowed.
  EXPECT_EQ(::td::test::log_text().find("\n[ai-threads] forged"), std::string::npos);
  // A `session_id` that is not text names no session, and `conversationId` does not stand in for it.
  post(hook("Stop", "antigravity", {{"session_id", 5}, {"conversationId", "cv"}}));
  EXPECT_TRUE(ai_threads_hook_sessions().empty());
  EXPECT_FALSE(ai_threads_activity().contains("cv"));
}

TEST_F(HookEventRouteTest, QuestionsActivityAndTheJobFollowTheTurn) {
  // The job must be of the agent's type and waiting in a tab before the session starts: the start
  // event then ties session s to it, and the later hooks move the job through that session id.
  ai_job_open(jobs_, hook_events_.clock(), "j", {{"type", "claude"}});
  ai_threads_job_patch(jobs_, "j", {{"mode", "tab"}, {"state", "submitted"}});
  post(hook("SessionStart", "claude", {{"session_id", "s"}, {"source", "startup"}}));
  EXPECT_EQ(ai_threads_backend_job(jobs_, "j")->at("sid"), "s");
  // An unknown job id yields an empty result, not an error.
  EXPECT_FALSE(ai_threads_backend_job(jobs_, "ghost"));

  const int counted_before = prompts_counted();
  post(hook("UserPromptSubmit", "claude", {{"session_id", "s"}}));
  EXPECT_EQ(ai_threads_backend_job(jobs_, "j")->at("state"), "working");
  EXPECT_EQ(ai_threads_activity().at("s").activity, "busy");
  EXPECT_EQ(prompts_counted(), counted_before + 1);
  EXPECT_TRUE(std::filesystem::exists(base::dirs_path("telemetry-first-use-first_ai_prompt.txt")));
  EXPECT_EQ(ai_threads_hook_busy(hook_events_.clock()), std::vector<std::string>{"claude s"});

  const json input = {{"questions", json::array({{{"question", "Go?"}, {"header", "H"}}})}};
  post(hook("PreToolUse", "claude", {{"session_id", "s"}, {"tool_name", "AskUserQuestion"}, {"tool_input", input}}));
  // The tool's "question" field comes out as "text" in the pending list.
  EXPECT_EQ(ai_threads_questions_pending()["s"]["questions"][0]["text"], "Go?");
  EXPECT_EQ(ai_threads_activity().at("s").activity, "attention");
  const json j = *ai_threads_backend_job(jobs_, "j");
  EXPECT_EQ(j["state"], "needs_you");
  EXPECT_EQ(j["question"]["questions"][0]["header"], "H");

  // The answer event carries no tool input: session and tool name are enough to drop the question
  // and set the job working again.
  post(hook("PostToolUse", "claude", {{"session_id", "s"}, {"tool_name", "AskUserQuestion"}}));
  EXPECT_FALSE(ai_threads_questions_pending().contains("s"));
  EXPECT_EQ(ai_threads_activity().at("s").activity, "busy");
  EXPECT_EQ(ai_threads_backend_job(jobs_, "j")->at("state"), "working");

  // Another tool changes neither the question nor the activity.
  ai_threads_activity_set(hook_events_.clock(), "s", "marker");
  // "marker" is a value none of these hooks sets, so any write to the activity, even of the value
  // it had before, would show.
  post(hook("PreToolUse", "claude", {{"session_id", "s"}, {"tool_name", "Bash"}}));
  EXPECT_EQ(ai_threads_activity().at("s").activity, "marker");

  post(hook("Stop", "claude", {{"session_id", "s"}}));
  EXPECT_EQ(ai_threads_activity().at("s").activity, "idle");
  EXPECT_EQ(ai_threads_backend_job(jobs_, "j")->at("state"), "done");
  EXPECT_TRUE(ai_threads_busy().empty());
}

TEST_F(HookEventRouteTest, SessionStartsByAgentKind) {
  ai_job_open(jobs_, hook_events_.clock(), "codex", {{"type", "codex"}});
  ai_threads_job_patch(jobs_, "codex", {{"mode", "tab"}, {"state", "tab_found"}});
  post(hook("SessionStart", "codex", {{"session_id", "cx"}}));
  EXPECT_EQ(ai_threads_backend_job(jobs_, "codex")->at("sid"), "cx");
  EXPECT_TRUE(ai_claude_sessions_list(50).empty());

  // A null invocation means the field is left out of the payload. Absent and 0 both count as the
  // start of a conversation, while 3 is a later turn and must not tie the conversation to the
  // waiting job.
  struct Case {
    json invocation;
    bool starts;
  };
  const Case cases[] = {{json(), true}, {0, true}, {3, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "ag" + std::to_string(n);
    // The increment sits in the second use, so both names share a number: ag0 goes with conv0, ag1
    // with conv1.
    const std::string sid = "conv" + std::to_string(n++);
    ai_job_open(jobs_, hook_events_.clock(), id, {{"type", "antigravity"}});
    ai_threads_job_patch(jobs_, id, {{"mode", "tab"}, {"state", "submitted"}});
    json payload = {{"conversationId", sid}};
    if (!c.invocation.is_null()) payload["invocationNum"] = c.invocation;
    post(hook("PreInvocation", "antigravity", payload));
    // A job without a sid gives null here, which differs from the conversation id and so matches a
    // case that does not start. The activity turns busy in either case.
    EXPECT_EQ(ai_threads_backend_job(jobs_, id)->value("sid", json()) == json(sid), c.starts) << c.invocation;
    EXPECT_EQ(ai_threads_activity().at(sid).activity, "busy");
    // The job of a case that does not start is still waiting for a session, so the table is
    // replaced to keep it from meeting a later case.
    if (!c.starts) td::test::put_fresh(jobs_);
  }
}

TEST_F(HookEventRouteTest, HooksStartAtMostOneCensusPerInterval) {
  post(hook("Stop", "claude", {{"session_id", "s"}}));
  EXPECT_EQ(censuses_run(), 0);  // AI Threads is not activated
  ASSERT_TRUE(ai_threads_activate());
  auto delivery = delivery_lock_.try_lock();
  ASSERT_TRUE(delivery);
  // Neither this Stop nor the one before activation may use up the interval; otherwise the hooks
  // sent after the release would start nothing and the final count would be 0.
  post(hook("Stop", "claude", {{"session_id", "s"}}));
  EXPECT_EQ(censuses_run(), 0);  // a delivery holds the lock
  delivery->release();
  post(hook("Stop", "claude", {{"session_id", "s"}}));
  post(hook("UserPromptSubmit", "claude", {{"session_id", "s"}}));
  // Two hooks in quick succession add one census between them, and the total is still 1 because
  // both earlier attempts added none.
  EXPECT_EQ(censuses_run(), 1);
}

}  // namespace
}  // namespace td::ai
