// What lifecycle hooks do to prompt jobs, with a clock moved by hand: the transition table, new
// sessions for tab-first jobs, re-targeting onto the session a prompt landed in, adoption with
// replay, and late hooks of jobs that already ended.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_hooks.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/pending_questions.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"
#include "job_clock_fixture.h"

namespace td::ai {
namespace {

using nlohmann::json;

class JobHooksTest : public test::JobClockTest {
 protected:
  json job(const std::string& id) { return ai_threads_backend_job(jobs_, id).value_or(json()); }
  // A job in a given state following a session.
  void following(const std::string& id, const std::string& sid, const std::string& state, json extra = {}) {
    ai_job_open(jobs_, clock_, id, {});
    json patch = {{"sid", sid}, {"state", state}};
    if (extra.is_object()) patch.update(extra);
    ai_threads_job_patch(jobs_, id, patch);
  }
  // A tab-first job still waiting for its session.
  void tab_first(const std::string& id, const std::string& state, json type = nullptr) {
    ai_job_open(jobs_, clock_, id, {{"type", type}});
    ai_threads_job_patch(jobs_, id, {{"mode", "tab"}, {"state", state}});
  }
};

TEST_F(JobHooksTest, TransitionsByStateAndEvent) {
  struct Case {
    const char* from;
    const char* event;
    const char* to;
    const char* activity;  // nullptr: unchanged (null)
  };
  const Case cases[] = {
      {"opening", "UserPromptSubmit", "working", "busy"},
      {"prefilled", "UserPromptSubmit", "working", "busy"},
      {"needs_you", "UserPromptSubmit", "working", "busy"},
      {"working", "Question", "needs_you", "attention"},
      {"submitted", "Notification", "needs_you", "attention"},
      {"needs_you", "Answered", "working", "busy"},
      {"working", "Answered", "working", nullptr},
      {"working", "Stop", "done", "idle"},
      {"needs_you", "Stop", "done", "idle"},
      {"submitted", "Stop", "done", "idle"},
      {"tab_found", "Stop", "done", "idle"},
      {"prefilled", "Stop", "prefilled", nullptr},
      {"opening", "Stop", "opening", nullptr},
      {"working", "SessionStart", "working", nullptr},
      {"working", "PreToolUse", "working", nullptr},
      {"done", "UserPromptSubmit", "done", nullptr},
      {"delivered", "Question", "delivered", nullptr},
      {"still_working", "Stop", "still_working", nullptr},
      {"accepted", "UserPromptSubmit", "accepted", nullptr},
      {"misrouted", "Stop", "misrouted", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "j" + std::to_string(n);
    const std::string sid = "s" + std::to_string(n++);
    following(id, sid, c.from);
    advance(25);
    ai_threads_job_on_activity(jobs_, clock_, sid, c.event);
    const json j = job(id);
    EXPECT_EQ(j["state"], c.to) << c.from << " + " << c.event;
    EXPECT_EQ(j["activity"], c.activity ? json(c.activity) : json()) << c.from << " + " << c.event;
    EXPECT_FALSE(j.contains("late_hook"));
    const bool began = std::string(c.to) == "working" && std::string(c.event) == "UserPromptSubmit";
    const bool ended = std::string(c.to) == "done" && std::string(c.from) != "done";
    EXPECT_EQ(j.value("working_ms", json()), began ? json(25) : json()) << c.from << " + " << c.event;
    EXPECT_EQ(j.value("finished_ms", json()), ended ? json(now()) : json()) << c.from << " + " << c.event;
  }
}

TEST_F(JobHooksTest, QuestionsAreCopiedAndRemoved) {
  following("q", "s-q", "working");
  ai_threads_job_on_activity(jobs_, clock_, "s-q", "Question");  // nothing stored: no question written
  EXPECT_EQ(job("q")["state"], "needs_you");
  EXPECT_FALSE(job("q").contains("question"));
  const json asked = {{"at_ms", 1}, {"questions", json::array({{{"text", "Proceed?"}}})}};
  ai_threads_question_set("s-q", asked);
  ai_threads_job_on_activity(jobs_, clock_, "s-q", "Question");
  EXPECT_EQ(job("q")["question"], asked);
  ai_threads_question_set("s-q", std::nullopt);
  ai_threads_job_on_activity(jobs_, clock_, "s-q", "Question");  // the earlier copy stays
  EXPECT_EQ(job("q")["question"], asked);
  ai_threads_job_on_activity(jobs_, clock_, "s-q", "Answered");
  EXPECT_FALSE(job("q").contains("question"));
  EXPECT_EQ(job("q")["state"], "working");
  // "Answered" in another state only removes the question.
  ai_threads_job_patch(jobs_, "q", {{"question", asked}, {"state", "submitted"}});
  ai_threads_job_on_activity(jobs_, clock_, "s-q", "Answered");
  EXPECT_FALSE(job("q").contains("question"));
  EXPECT_EQ(job("q")["state"], "submitted");
}

TEST_F(JobHooksTest, LateHooksMoveASubmitUnconfirmedJob) {
  following("late", "s-late", "submit_unconfirmed");
  ai_threads_job_on_activity(jobs_, clock_, "s-late", "UserPromptSubmit");
  EXPECT_EQ(job("late")["state"], "working");
  EXPECT_EQ(job("late")["late_hook"], "UserPromptSubmit");
  ai_threads_job_on_activity(jobs_, clock_, "s-late", "Stop");
  EXPECT_EQ(job("late")["state"], "done");
  EXPECT_EQ(job("late")["late_hook"], "UserPromptSubmit");  // "working" is no late state

  following("late2", "s-late2", "submit_unconfirmed");
  ai_threads_job_on_activity(jobs_, clock_, "s-late2", "Stop");  // judged as "submitted": ends the turn
  EXPECT_EQ(job("late2")["state"], "done");
  EXPECT_EQ(job("late2")["late_hook"], "Stop");
  following("late3", "s-late3", "submit_unconfirmed");
  ai_threads_job_on_activity(jobs_, clock_, "s-late3", "Notification");
  EXPECT_EQ(job("late3")["state"], "needs_you");
}

TEST_F(JobHooksTest, ANewSessionGoesToTheNewestWaitingTabFirstJob) {
  tab_first("older", "prefilled");
  advance(10);
  tab_first("newer", "opening", "claude");
  advance(10);
  tab_first("codex", "tab_found", "codex");
  ai_job_open(jobs_, clock_, "not-tab", {});
  ai_threads_job_patch(jobs_, "not-tab", {{"state", "opening"}});

  ai_threads_job_on_session_start(jobs_, clock_, "resumed", "resume", "claude");
  ai_threads_job_on_session_start(jobs_, clock_, "compacted", "compact", "claude");
  EXPECT_FALSE(job("newer").contains("sid"));

  advance(30);
  ai_threads_job_on_session_start(jobs_, clock_, "s-new", "startup", "claude");
  EXPECT_EQ(job("newer")["sid"], "s-new");
  EXPECT_EQ(job("newer")["identified_ms"], 40);
  EXPECT_EQ(job("newer")["state"], "opening");  // its next hooks move it
  ai_threads_job_on_session_start(jobs_, clock_, "s-2", "", "claude");
  EXPECT_EQ(job("older")["sid"], "s-2");
  EXPECT_FALSE(job("codex").contains("sid"));
  EXPECT_FALSE(job("not-tab").contains("sid"));
  ai_threads_job_on_session_start(jobs_, clock_, "s-codex", "startup", "codex");
  EXPECT_EQ(job("codex")["sid"], "s-codex");
  // Nobody waits any more.
  ai_threads_job_on_session_start(jobs_, clock_, "s-3", "startup", "claude");
  EXPECT_EQ(ai_threads_backend_jobs(jobs_).size(), 4u);
}

TEST_F(JobHooksTest, APromptInAnotherFreshSessionRetargetsTheTabFirstJob) {
  tab_first("tab", "submitted");
  ai_threads_job_on_session_start(jobs_, clock_, "panel-session", "startup", "claude");
  ai_threads_job_patch(jobs_, "tab", {{"res", "claude-res"}});
  // The prompt's own session started up to 5 s before the job.
  set_now(job("tab")["started_ms"].get<std::uint64_t>() - kRetargetSlackMs);
  ai_claude_session_record(clock_, "prompt-session", std::nullopt, std::nullopt, "startup", "hook");
  set_now(now() + kRetargetSlackMs + 800);
  ai_threads_job_on_activity(jobs_, clock_, "prompt-session", "UserPromptSubmit");
  const json j = job("tab");
  EXPECT_EQ(j["sid"], "prompt-session");
  EXPECT_EQ(j["sid_superseded"], "panel-session");
  EXPECT_EQ(j["identified_via"], "prompt");
  EXPECT_EQ(j["state"], "working");
  EXPECT_EQ(j["working_ms"], 800);
  EXPECT_EQ(sid_alias_family("prompt-session"), (std::vector<std::string>{"prompt-session", "panel-session"}));
  EXPECT_EQ(ai_threads_resumed_tab("claude-res")->sid, "prompt-session");
}

TEST_F(JobHooksTest, NoRetargetingOntoFollowedResumedStreamedOrOlderSessions) {
  struct Case {
    const char* name;
    const char* source;
    const char* via;
    std::int64_t born_offset;  // against the job's start
    bool followed;
  };
  const Case cases[] = {
      {"resumed", "resume", "hook", 0, false},
      {"compacted", "compact", "hook", 0, false},
      {"from the tab stream", "startup", "velk-vscode", 0, false},
      {"followed by another job", "startup", "hook", 0, true},
      {"began too early", "startup", "hook", -static_cast<std::int64_t>(kRetargetSlackMs) - 1, false},
      {"never recorded", nullptr, nullptr, 0, false},
  };
  for (const Case& c : cases) {
    reset();
    tab_first("tab", "submitted");
    ai_threads_job_on_session_start(jobs_, clock_, "panel-session", "startup", "claude");
    const std::uint64_t started = job("tab")["started_ms"];
    if (c.followed) following("other", "prompt-session", "done");
    if (c.via) {
      set_now(started + c.born_offset);
      ai_claude_session_record(clock_, "prompt-session", std::nullopt, std::nullopt, c.source, c.via);
    }
    set_now(started + 1000);
    ai_threads_job_on_activity(jobs_, clock_, "prompt-session", "UserPromptSubmit");
    EXPECT_EQ(job("tab")["sid"], "panel-session") << c.name;
    EXPECT_EQ(job("tab")["state"], "submitted") << c.name;
  }
}

TEST_F(JobHooksTest, AdoptionReplaysTheLatestHook) {
  ai_job_open(jobs_, clock_, "parked", {{"type", "codex"}});
  ai_threads_job_patch(jobs_, "parked", {{"state", "submitted"}});
  const std::uint64_t since = now();
  set_now(since - kAdoptHookSlackMs - 1);
  ai_threads_recent_hook_session_note(clock_, "codex", "too-early", "SessionStart");
  set_now(since - kAdoptHookSlackMs);
  ai_threads_recent_hook_session_note(clock_, "codex", "ours", "SessionStart");
  set_now(since + 100);
  ai_threads_recent_hook_session_note(clock_, "codex", "mid-turn", "PreToolUse");
  ai_threads_recent_hook_session_note(clock_, "claude", "other-kind", "SessionStart");
  ai_threads_recent_hook_session_note(clock_, "codex", "ours", "UserPromptSubmit");
  ai_threads_recent_hook_session_note(clock_, "codex", "ours", "Stop");
  advance(400);

  EXPECT_EQ(ai_threads_job_adopt_recent_hook_session(jobs_, clock_, "parked", "codex", since), "ours");
  const json j = job("parked");
  EXPECT_EQ(j["sid"], "ours");
  EXPECT_EQ(j["identified_via"], "adopted-hook");
  EXPECT_EQ(j["identified_ms"], 500);
  EXPECT_EQ(j["state"], "done");
  EXPECT_EQ(j["activity"], "idle");
  EXPECT_EQ(j["working_ms"], 500);
  EXPECT_EQ(j["finished_ms"], now());

  // "ours" is claimed now; the only other session began too early.
  ai_job_open(jobs_, clock_, "second", {{"type", "codex"}});
  ai_threads_job_patch(jobs_, "second", {{"state", "submitted"}});
  EXPECT_EQ(ai_threads_job_adopt_recent_hook_session(jobs_, clock_, "second", "codex", since), std::nullopt);
  EXPECT_FALSE(job("second").contains("sid"));
  // An unknown job adopts nothing.
  ai_threads_recent_hook_session_note(clock_, "codex", "fresh", "SessionStart");
  EXPECT_EQ(ai_threads_job_adopt_recent_hook_session(jobs_, clock_, "ghost", "codex", since), std::nullopt);
}

TEST_F(JobHooksTest, AdoptionMidTurnReplaysThePrompt) {
  ai_job_open(jobs_, clock_, "parked", {});
  ai_threads_job_patch(jobs_, "parked", {{"state", "submitted"}});
  const std::uint64_t since = now();
  advance(50);
  ai_threads_recent_hook_session_note(clock_, "claude", "s", "SessionStart");
  ai_threads_recent_hook_session_note(clock_, "claude", "s", "UserPromptSubmit");
  advance(50);
  EXPECT_EQ(ai_threads_job_adopt_recent_hook_session(jobs_, clock_, "parked", "claude", since), "s");
  EXPECT_EQ(job("parked")["state"], "working");
  EXPECT_EQ(job("parked")["working_ms"], 100);
  // Its later hooks reach it like any followed session's.
  ai_threads_job_on_activity(jobs_, clock_, "s", "Stop");
  EXPECT_EQ(job("parked")["state"], "done");
}

}  // namespace
}  // namespace td::ai
