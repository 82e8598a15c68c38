// The prompt job table with a clock moved by hand: opening, merging, conditional merging,
// finishing, the status answer over every state word, the list, forwarding, tab pins and the
// bound on finished jobs.

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "job_clock_fixture.h"

namespace td::ai {
namespace {

using nlohmann::json;

// These tests drive the free job functions against one job table and one clock held by the base
// fixture. A test usually opens a job, merges members into it or finishes it, then reads it back
// in one of two ways: as the stored record, or as the answer a status query would get. Ids must be
// unique within a test, because opening an id a second time changes nothing. Timing results are
// exact, since time passes only where a test advances the clock.
class PromptJobTest : public test::JobClockTest {
 protected:
  // An unknown id gives a null value instead of failing. Indexing this temporary by a missing
  // member yields null as well, so an is_null() check on it cannot tell an absent member from a
  // stored null.
  json job(const std::string& id) { return ai_threads_backend_job(jobs_, id).value_or(json()); }
  // The id is pasted into the query as it stands, so ids used here must not hold characters such
  // as & that would split the query.
  json status(const std::string& id) { return answer_of(prompt_job_status(jobs_, clock_, "job=" + id)); }
};

TEST_F(PromptJobTest, OpeningRecordsTheRequestOnce) {
  // The name doubles as the job id, so two rows with the same name would share the first row's
  // record.
  struct Case {
    const char* name;
    json body;
    const char* target;
    std::size_t chars;
  };
  // A sid or tid key marks an existing thread even when its value is null, while new must be the
  // boolean true: the text "true" gives "?". The prompt is counted in characters, so "héllo" gives
  // 5 although it takes 6 bytes in UTF-8. A prompt that is no text counts as 0, and a body that is
  // no object still opens a job.
  const Case cases[] = {
      {"tid null", {{"tid", nullptr}, {"prompt", "hi"}}, "existing", 2},
      {"sid", {{"sid", "abc"}, {"prompt", "x"}}, "existing", 1},
      {"new true", {{"new", true}, {"prompt", "héllo"}}, "new", 5},
      {"new as text", {{"new", "true"}}, "?", 0},
      {"prompt not text", {{"prompt", 42}}, "?", 0},
      {"not an object", json::array({1, 2}), "?", 0},
  };
  for (const Case& c : cases) {
    ai_job_open(jobs_, clock_, c.name, c.body);
    const json j = job(c.name);
    EXPECT_EQ(j["target"], c.target) << c.name;
    EXPECT_EQ(j["prompt_chars"], c.chars) << c.name;
    EXPECT_EQ(j["state"], "accepted") << c.name;
    EXPECT_EQ(j["mode"], "run-prompt") << c.name;
    EXPECT_EQ(j["started_ms"], now()) << c.name;
    EXPECT_TRUE(j["activity"].is_null()) << c.name;
  }
  EXPECT_TRUE(job("not an object")["type"].is_null());
  EXPECT_TRUE(job("not an object")["source"].is_null());

  ai_job_open(jobs_, clock_, "typed", {{"type", "codex"}, {"source", {{"app", "x"}}}});
  EXPECT_EQ(job("typed")["type"], "codex");
  EXPECT_EQ(job("typed")["source"], json({{"app", "x"}}));
  // A second opening with the same id keeps the first record and its start.
  advance(500);
  ai_job_open(jobs_, clock_, "typed", {{"type", "kimi"}});
  EXPECT_EQ(job("typed")["type"], "codex");
  // The first opening happened 500 ms ago on this clock, so an unchanged start reads as now() -
  // 500; a restarted record would read now().
  EXPECT_EQ(job("typed")["started_ms"], now() - 500);
  // The members serialise in ascending key order.
  EXPECT_EQ(job("typed").dump().substr(0, 12), R"({"activity":)");
}

TEST_F(PromptJobTest, JobIdsAreTheCallersOrFreshUuids) {
  EXPECT_EQ(prompt_job_id({{"job", "j1"}}), "j1");
  EXPECT_EQ(prompt_job_id({{"job", ""}}), "");  // any text, the empty one included
  std::set<std::string> fresh;
  // A null job, a number, a missing key and a body that is not even an object must all lead to a
  // generated id, not to an error or to the number as text.
  for (const json& body : {json{{"job", nullptr}}, json{{"job", 7}}, json::object(), json()}) {
    const std::string id = prompt_job_id(body);
    ASSERT_EQ(id.size(), 36u) << id;
    // In the 36-character UUID form, index 14 holds the version digit, 4 for a random UUID, and
    // index 19 holds the variant, which is one of 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    fresh.insert(id);
  }
  // A set drops duplicates, so a size of 4 shows that the four bodies got four different ids.
  EXPECT_EQ(fresh.size(), 4u);
}

TEST_F(PromptJobTest, PatchesMergeMembersAndPinTheTab) {
  ai_job_open(jobs_, clock_, "j", {{"new", true}});
  // The tab name arrives before the session id, so the pin cannot be made yet. It has to come from
  // the merged record: the later patch carries only the sid, and the res it is paired with was
  // stored here.
  ai_threads_job_patch(jobs_, "j", {{"state", "opening"}, {"res", "claude-tab-1"}});
  ai_threads_job_patch(jobs_, "j", nullptr);  // merges nothing
  EXPECT_EQ(job("j")["state"], "opening");
  EXPECT_EQ(job("j")["target"], "new");
  EXPECT_FALSE(ai_threads_resumed_tab("claude-tab-1"));  // no sid yet
  ai_threads_job_patch(jobs_, "j", {{"sid", "s-1"}});
  // The lookup takes no job table, so pins are kept apart from jobs_. That is why the tests below
  // use tab names of their own for each refused case.
  const auto pin = ai_threads_resumed_tab("claude-tab-1");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->type, "claude");  // no type: a Claude tab
  EXPECT_EQ(pin->sid, "s-1");

  // "new", an empty sid, and an unknown id pin nothing.
  ai_job_open(jobs_, clock_, "n", {});
  // After this patch the record holds sid "s-2". The next one brings a usable tab name but
  // overwrites the sid with an empty text, so the pair is incomplete again and "r-2" stays
  // unpinned.
  ai_threads_job_patch(jobs_, "n", {{"res", "new"}, {"sid", "s-2"}});
  ai_threads_job_patch(jobs_, "n", {{"res", "r-2"}, {"sid", ""}});
  ai_threads_job_patch(jobs_, "ghost", {{"res", "r-3"}, {"sid", "s-3"}});
  EXPECT_FALSE(ai_threads_resumed_tab("new"));
  EXPECT_FALSE(ai_threads_resumed_tab("r-2"));
  EXPECT_FALSE(ai_threads_resumed_tab("r-3"));
  // Patching an unknown id must not create a record as a side effect; only opening or setting a
  // job does that.
  EXPECT_FALSE(ai_threads_backend_job(jobs_, "ghost"));
}

TEST_F(PromptJobTest, AConditionalPatchMergesOnlyInTheGivenStates) {
  ai_job_open(jobs_, clock_, "j", {});
  ai_threads_job_patch(jobs_, "j", {{"state", "tab_found"}});
  // The return value tells whether the merge took place. The stored state "tab_found" is in the
  // list, so both members are merged and the state moves to "submitted".
  EXPECT_TRUE(ai_threads_job_patch_if(jobs_, "j", {{"state", "submitted"}, {"submitted_ms", 1}}, {"tab_found", "prefilled"}));
  EXPECT_EQ(job("j")["state"], "submitted");
  // A hook moved the job on meanwhile: the park leaves it alone.
  ai_threads_job_patch(jobs_, "j", {{"state", "working"}});
  // "working" is not in the list, so the whole patch is dropped and the caller learns of it
  // through false. An unconditional patch here would put the job back to an earlier state.
  EXPECT_FALSE(ai_threads_job_patch_if(jobs_, "j", {{"state", "submitted"}}, {"tab_found", "prefilled"}));
  EXPECT_EQ(job("j")["state"], "working");
  EXPECT_FALSE(ai_threads_job_patch_if(jobs_, "ghost", {{"state", "x"}}, {"accepted"}));
}

TEST_F(PromptJobTest, FinishingCompletesTheAnswer) {
  ai_job_open(jobs_, clock_, "j", {});
  advance(40);
  // The state passed as an argument wins over the "state" inside the answer: "other" is replaced
  // by "rejected". The missing job id is filled in too, and the completed object is both returned
  // and stored as the record's result.
  const json answer = ai_job_done(jobs_, clock_, "j", "rejected", {{"ok", false}, {"error", "bad"}, {"state", "other"}});
  EXPECT_EQ(answer, json({{"error", "bad"}, {"job", "j"}, {"ok", false}, {"state", "rejected"}}));
  EXPECT_EQ(job("j")["state"], "rejected");
  // The finish time is read from the clock at the call, 40 ms after the opening.
  EXPECT_EQ(job("j")["done_ms"], now());
  EXPECT_EQ(job("j")["result"], answer);
  // An answer with its own `job` keeps it; one that is no object is stored as it is.
  ai_job_open(jobs_, clock_, "k", {});
  EXPECT_EQ(ai_job_done(jobs_, clock_, "k", "done", {{"job", "other"}})["job"], "other");
  // Job "k" is already finished here, and finishing it again is accepted: the new result replaces
  // the old one. A plain text has no members to add the id or state to, so it passes through
  // unchanged.
  EXPECT_EQ(ai_job_done(jobs_, clock_, "k", "failed", "text"), json("text"));
  EXPECT_EQ(job("k")["result"], "text");
  // An unknown id still gets its answer back.
  EXPECT_EQ(ai_job_done(jobs_, clock_, "ghost", "failed", json::object()), json({{"job", "ghost"}, {"state", "failed"}}));
}

TEST_F(PromptJobTest, StatusOverEveryStateWord) {
  // Each state word is also the id of its job. The step is the 0-based position in the eight-step
  // list, and states without a position of their own sit at step 3. Where a state has no wording
  // of its own, the human text is the word with its underscores turned into spaces, as in "backend
  // running".
  struct Case {
    const char* state;
    bool terminal;
    bool succeeded;
    std::size_t step;
    const char* human;
  };
  // Typed "codex" so that the names show; Claude's default is checked below.
  const Case cases[] = {
      {"accepted", false, false, 0, "accepted, starting"},
      {"picking", false, false, 1, "waiting for the AI picker"},
      {"picked", false, false, 2, "Codex picked"},
      {"delivering", false, false, 3, "delivering"},
      {"opening", false, false, 3, "opening a Codex thread"},
      {"tab_found", false, false, 4, "the thread is up, typing the prompt"},
      {"prefilled", false, false, 4, "the thread is up, typing the prompt"},
      {"submitted", false, false, 5, "sent, waiting for the session"},
      {"working", false, false, 6, "Codex is working"},
      {"running", false, false, 3, "running"},
      {"forwarded", false, false, 3, "forwarded"},
      {"backend_running", false, false, 3, "backend running"},
      {"needs_you", true, true, 6, "Codex needs you"},
      {"still_working", true, true, 6, "still working"},
      {"done", true, true, 7, "Codex finished the turn"},
      {"delivered", true, true, 7, "delivered to Codex"},
      {"bound", true, false, 3, "bound"},
      {"misrouted", true, false, 3, "misrouted"},
      {"submit_unconfirmed", true, false, 3, "submit unconfirmed"},
      {"submitted_unidentified", true, false, 3, "submitted unidentified"},
      {"cancelled", true, false, 3, "cancelled in the picker"},
      {"rejected", true, false, 3, "rejected"},
      {"open_failed", true, false, 3, "open failed"},
      {"open_unconfirmed", true, false, 3, "open unconfirmed"},
      {"tab_not_found", true, false, 3, "tab not found"},
      {"inject_failed", true, false, 3, "inject failed"},
      {"submit_failed", true, false, 3, "submit failed"},
      {"failed", true, false, 3, "failed"},
      {"timeout", true, false, 3, "timeout"},
  };
  for (const Case& c : cases) {
    ai_job_open(jobs_, clock_, c.state, {{"type", "codex"}});
    ai_threads_job_patch(jobs_, c.state, {{"state", c.state}});
    // The job was opened just before this, and nothing else moves the clock before the status is
    // asked, so elapsed_ms must be exactly 10 for each row.
    advance(10);
    const json s = status(c.state);
    // A job that ended "bound" is terminal without having failed.
    const bool failed = c.terminal && !c.succeeded && std::string_view(c.state) != "bound";
    EXPECT_EQ(s["ok"], true) << c.state;
    EXPECT_EQ(s["state"], c.state);
    EXPECT_EQ(s["terminal"], c.terminal) << c.state;
    EXPECT_EQ(s["succeeded"], c.succeeded) << c.state;
    EXPECT_EQ(s["failed"], failed) << c.state;
    EXPECT_EQ(s["step"], c.step) << c.state;
    EXPECT_EQ(s["human"], c.human) << c.state;
    // The last step has index 7, so progress is step / 7, except that success counts as complete.
    // "working" and "needs_you" both stand at step 6, yet the first gives 6/7 and the second 1.0.
    EXPECT_DOUBLE_EQ(s["progress"].get<double>(), c.succeeded ? 1.0 : c.step / 7.0) << c.state;
    EXPECT_EQ(s["elapsed_ms"], 10) << c.state;
    EXPECT_EQ(s["ai"], "Codex");
    ASSERT_EQ(s["steps"].size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      // Steps before the job's own are done and later ones pending; only the job's own step
      // depends on the outcome. For "needs_you" steps 0 to 6 are done and 7 stays pending. For
      // "rejected" step 3 is failed. For "bound", which is terminal but neither failed nor
      // succeeded, step 3 reads "current".
      const char* want = i < c.step ? "done" : i > c.step ? "pending" : failed ? "failed" : c.succeeded ? "done" : "current";
      EXPECT_EQ(s["steps"][i]["status"], want) << c.state << " step " << i;
    }
    EXPECT_EQ(s["_hints"]["note"].get<std::string>().starts_with(c.terminal ? "Terminal" : "Not terminal"), true);
    EXPECT_EQ(s["_hints"]["states"], ai_job_state_hint());
  }
  // This pins the length of the hint text, so any rewording of the hint has to change the number
  // here as well.
  EXPECT_EQ(ai_job_state_hint().size(), 1039u);
  // The job left by the loop's "working" row is still in the table; asking for its status does not
  // change it.
  EXPECT_EQ(status("working")["steps"][6], json({{"id", "working"}, {"label", "AI working"}, {"status", "current"}}));
}

TEST_F(PromptJobTest, StatusNamesTheAgentAndCarriesTheResult) {
  ai_job_open(jobs_, clock_, "c", {});
  ai_threads_job_patch(jobs_, "c", {{"state", "opening"}});
  // Without a type the sentence falls back to Claude Code, while the ai member stays null and type
  // is an empty text, so a caller can still see that no agent was named.
  EXPECT_EQ(status("c")["human"], "opening a Claude Code thread");
  EXPECT_TRUE(status("c")["ai"].is_null());
  EXPECT_EQ(status("c")["type"], "");
  ai_job_open(jobs_, clock_, "a", {{"type", "antigravity"}});
  ai_threads_job_patch(jobs_, "a", {{"state", "opening"}, {"picked_by", "user"}, {"surface", "sidebar"}});
  // The article follows the agent's name: "an Antigravity" here against "a Codex" and "a Claude
  // Code" elsewhere.
  EXPECT_EQ(status("a")["human"], "opening an Antigravity thread");
  EXPECT_EQ(status("a")["picked_by"], "user");
  EXPECT_TRUE(status("a")["surface"].is_null());  // only the result's surface is reported
  // Finishing stores this answer as the record's result. The status then lifts error and surface
  // out of it to the top level, and the whole result remains readable under job.
  ai_job_done(jobs_, clock_, "a", "failed", {{"ok", false}, {"error", "the container did not answer"}, {"surface", "tab"}});
  const json s = status("a");
  EXPECT_EQ(s["error"], "the container did not answer");
  EXPECT_EQ(s["surface"], "tab");
  EXPECT_EQ(s["job"]["result"]["error"], "the container did not answer");
  // No state at all reads as "?".
  set_ai_threads_backend_job(jobs_, "bare", {{"job", "bare"}});
  EXPECT_EQ(status("bare")["state"], "?");
  // The record was set directly, without opening, so it has no start time. The elapsed time is
  // then null, which differs from 0 for a job that has only just started.
  EXPECT_TRUE(status("bare")["elapsed_ms"].is_null());
  // A clock behind the start gives 0, never a wrapped number.
  set_ai_threads_backend_job(jobs_, "future", {{"job", "future"}, {"started_ms", now() + 5000}, {"state", "working"}});
  EXPECT_EQ(status("future")["elapsed_ms"], 0);
}

TEST_F(PromptJobTest, UnknownJobsAndTheList) {
  const json unknown = status("nope");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "unknown job");
  EXPECT_EQ(unknown["job"], "nope");
  // When the query names job twice the first value counts, and other parameters are ignored.
  EXPECT_EQ(answer_of(prompt_job_status(jobs_, clock_, "x=1&job=nope&job=other"))["job"], "nope");
  // "job=" names the empty id, which no job has; only a query without it lists the jobs.
  EXPECT_EQ(answer_of(prompt_job_status(jobs_, clock_, "job="))["error"], "unknown job");
  EXPECT_EQ(answer_of(prompt_job_status(jobs_, clock_, "job="))["job"], "");

  // The clock moves by 1 ms after each job, so all 25 start times differ and the newest-first
  // order of the list is definite.
  for (int i = 0; i < 25; ++i) {
    ai_job_open(jobs_, clock_, "j" + std::to_string(i), {});
    ai_job_done(jobs_, clock_, "j" + std::to_string(i), "done", {{"ok", true}});
    advance(1);
  }
  const json list = answer_of(prompt_job_status(jobs_, clock_, ""));
  EXPECT_EQ(list["ok"], true);
  // The list stops at 20 of the 25 jobs: j24 down to j5. The jobs j0 to j4 are only left out of
  // the list, not removed, as the last check of this test shows.
  ASSERT_EQ(list["jobs"].size(), 20u);
  EXPECT_EQ(list["jobs"][0]["job"], "j24");
  EXPECT_EQ(list["jobs"][19]["job"], "j5");
  // List entries leave out the result, which can still be had by asking for a single job.
  for (const json& j : list["jobs"]) EXPECT_FALSE(j.contains("result"));
  EXPECT_TRUE(status("j0")["job"].contains("result"));
}

TEST_F(PromptJobTest, AForwardedJobShowsTheHeadlessJobUnderItsOwnId) {
  ai_job_open(jobs_, clock_, "front", {{"new", true}});
  ai_job_open(jobs_, clock_, "sess-1", {});
  ai_threads_job_patch(jobs_, "sess-1", {{"state", "running"}, {"sid", "sess-1"}, {"mode", "backend"}});
  // The forward member names the id of another record in the same table. The status reads that
  // record, while "front" itself keeps the state "forwarded".
  ai_threads_job_patch(jobs_, "front", {{"state", "forwarded"}, {"forward", "sess-1"}});
  const json s = status("front");
  EXPECT_EQ(s["job"]["job"], "front");
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["job"]["sid"], "sess-1");
  // The mode shows whose members are reported: an opened job such as "front" has "run-prompt", and
  // "backend" was set only on "sess-1".
  EXPECT_EQ(s["job"]["mode"], "backend");
  // A forward to a job that is not there shows the job as it is.
  ai_threads_job_patch(jobs_, "front", {{"forward", "gone"}});
  EXPECT_EQ(status("front")["state"], "forwarded");
}

TEST_F(PromptJobTest, FinishedJobsAreBoundedOldestFirstAndRunningOnesStay) {
  ai_job_open(jobs_, clock_, "j1", {{"prompt", "x"}});
  ai_job_done(jobs_, clock_, "j1", "rejected", {{"ok", false}, {"error", "nothing addressed"}});
  ai_job_open(jobs_, clock_, "running", {});
  ai_threads_job_patch(jobs_, "running", {{"state", "working"}});
  // Together with j1 this makes exactly kFinishedJobsKept finished jobs; the one in state
  // "working" does not count towards the bound. The clock stands still in this test, so all finish
  // times are equal and the oldest must be known from the order of finishing.
  for (std::size_t i = 0; i < kFinishedJobsKept - 1; ++i) {
    ai_job_open(jobs_, clock_, "f" + std::to_string(i), {});
    ai_job_done(jobs_, clock_, "f" + std::to_string(i), "done", {{"ok", true}});
  }
  EXPECT_TRUE(ai_threads_backend_job(jobs_, "j1"));  // exactly the bound: all kept
  // Thirty more finished jobs push out the thirty oldest: j1 and f0 to f28. So f29 is the oldest
  // one left, which the two checks on f28 and f29 pin from both sides.
  for (int i = 0; i < 30; ++i) {
    ai_job_open(jobs_, clock_, "g" + std::to_string(i), {});
    ai_job_done(jobs_, clock_, "g" + std::to_string(i), "failed", {{"ok", false}});
  }
  EXPECT_EQ(status("j1")["error"], "unknown job");
  EXPECT_FALSE(ai_threads_backend_job(jobs_, "f28"));
  EXPECT_TRUE(ai_threads_backend_job(jobs_, "f29"));
  EXPECT_EQ(job("running")["state"], "working");
  // The one job above the bound is the running one.
  EXPECT_EQ(ai_threads_backend_jobs(jobs_).size(), kFinishedJobsKept + 1);
}

TEST_F(PromptJobTest, AJobMovedOnByALateHookIsNotCountedAsFinished) {
  ai_job_open(jobs_, clock_, "late", {});
  ai_job_done(jobs_, clock_, "late", "submit_unconfirmed", {{"ok", true}});
  // The job was finished first, so it would be the first to be dropped. This patch takes it back
  // to a running state, and the dropping must go by that present state, not by the fact that the
  // job was once finished.
  ai_threads_job_patch(jobs_, "late", {{"state", "working"}});
  // Five more than the bound, so old finished jobs certainly have to be dropped while "late" is in
  // the table.
  for (std::size_t i = 0; i < kFinishedJobsKept + 5; ++i) {
    ai_job_open(jobs_, clock_, "f" + std::to_string(i), {});
    ai_job_done(jobs_, clock_, "f" + std::to_string(i), "done", {{"ok", true}});
  }
  EXPECT_EQ(job("late")["state"], "working");
}

}  // namespace
}  // namespace td::ai
