// Staged names and tags of prompt jobs (the due check on every change, the write into the name
// and tag stores in a temp app-data dir, the settle step with a recorded census), the picker
// note with a recording shell, and the delivery verdict by session id.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "support/job_tables.h"
#include "ai/inject/delivery.h"
#include "ai/inject/evidence.h"
#include "core/ai/job_state/job_hooks.h"
#include "core/ai/job_state/job_labels.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/pick_note.h"
#include "core/ai/job_state/sid_delivery.h"
#include "ai/jobs/stage_settle.h"
#include "core/ai/shared_stores.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_stores.h"
#include "base/dirs.h"
#include "base/tasks.h"
#include "job_clock_fixture.h"
#include "net/loopback_test_support.h"
#include "shell/recording_app_shell.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Drives prompt jobs through a job table and checks where their staged name and tags end up. A job
// is opened, then changed by patches or hooks; after such a change the label waits, goes into the
// name and tag stores under type:sid, or is dropped with a reason. The settle step handles a job
// without a session id, using the one conversation that gained the prompt or else the tab's
// resource. The fixture clears the stores on disk and the process-wide staged labels between
// tests. The SidDeliveryTest cases need none of that state and check verdicts, refusals and claims
// directly.
class JobLabelTest : public test::JobClockTest {
 protected:
  JobLabelTest() {
    ::td::test::test_dir();
    // These stores are files that outlive a test, and one test expects both to be exactly empty,
    // so entries left by an earlier test would fail it.
    for (const char* name : {"ai-threads-names.json", "ai-threads-tags.json"}) {
      std::filesystem::remove_all(base::dirs_path(name));
    }
    // Reset here and again in the destructor: labels parked by a settle test would otherwise be
    // counted by whichever test runs next in the process.
    td::test::fresh_staged_labels();
  }
  ~JobLabelTest() override { td::test::fresh_staged_labels(); }

  // An unknown id gives a null value. Indexing the returned temporary then yields null, so a
  // comparison fails instead of the test crashing.
  json job(const std::string& id) { return ai_threads_backend_job(jobs_, id).value_or(json()); }
  // Opens the job, then sends the name, the tags and the extra members as one patch, so the due
  // check sees them together. A key in extra replaces the same key of the base patch. The name is
  // padded with spaces so that a test can tell the raw staged text from the trimmed text that gets
  // written.
  void staged(const std::string& id, json stage_tags, json extra = json::object()) {
    ai_job_open(jobs_, clock_, id, {{"new", true}});
    json patch = {{"stage_name", "  Weekly report  "}, {"stage_tags", std::move(stage_tags)}};
    patch.update(extra);
    ai_threads_job_patch(jobs_, id, patch);
  }
  // The settle's census, answering `census`.
  static CensusRefreshSource answering(json census) {
    // The lambda holds its own copy of the census, so the caller's value may go away before the
    // coroutine runs.
    return CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = [census]() -> boost::asio::awaitable<json> { co_return census; },
                               .census_with_intent = {}};
  }
};

TEST_F(JobLabelTest, TheDueCheckWaitsWritesOrGivesUpByState) {
  struct Case {
    const char* state;
    bool with_sid;
    const char* outcome;  // "wait", "write" or the reason given up
  };
  // State and session id decide together. needs_you waits without an id and writes with one; done
  // writes with an id and gives up without one; failed gives up even though it has an id.
  const Case cases[] = {
      {"working", false, "wait"},
      {"needs_you", false, "wait"},
      {"submitted", false, "wait"},
      {"needs_you", true, "write"},
      {"done", true, "write"},
      {"bound", true, "write"},
      {"done", false, "the job finished without a conversation id"},
      {"delivered", false, "the job finished without a conversation id"},
      {"tab_not_found", false, "the job ended without reaching its conversation"},
      {"failed", true, "the job ended without reaching its conversation"},
  };
  // Gives each case its own job and session id, so no case reads another's store entries. Counting
  // starts at 0, so the fourth row becomes job j3 with session s3.
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "j" + std::to_string(n);
    const std::string sid = "s" + std::to_string(n++);
    // Of the three tags only the string is usable: 1 and null are filtered out, which leaves
    // ["weekly"] in the stores and in the log.
    staged(id, json::array({1, "weekly", nullptr}), {{"type", "codex"}});
    // State and session id travel in one patch. Sent apart, a done without its id would already be
    // given up before the id arrived.
    json patch = {{"state", c.state}};
    if (c.with_sid) patch["sid"] = sid;
    ai_threads_job_patch(jobs_, id, patch);
    const json j = job(id);
    const std::string outcome = c.outcome;
    if (outcome == "wait") {
      // Waiting leaves the staged name untouched, padding included; trimming happens when the
      // label is written or dropped.
      EXPECT_EQ(j["stage_name"], "  Weekly report  ") << c.state;
      EXPECT_FALSE(j.contains("label_applied") || j.contains("label_dropped")) << c.state;
    } else if (outcome == "write") {
      const std::string key = "codex:" + sid;
      // Both staged fields leave the job with the write, so a later change finds nothing to write
      // again.
      EXPECT_FALSE(j.contains("stage_name") || j.contains("stage_tags")) << c.state;
      EXPECT_EQ(j["label_applied"], json({{"key", key}, {"name", "Weekly report"}, {"tags", {"weekly"}}})) << c.state;
      EXPECT_EQ(ai_threads_names()[key], "Weekly report") << c.state;
      // A brace list with one string builds a JSON array, so this compares with ["weekly"], not
      // with a plain string.
      EXPECT_EQ(ai_threads_tags()[key], json({"weekly"})) << c.state;
    } else {
      EXPECT_FALSE(j.contains("stage_name") || j.contains("stage_tags")) << c.state;
      EXPECT_EQ(j["label_dropped"], outcome) << c.state;
      // The log line shows the trimmed name and the filtered tags, so the label is cleaned up
      // before the drop as well as before a write.
      EXPECT_TRUE(::td::test::log_text().find("[ai-threads] job " + id + ": name 'Weekly report' / tags [\"weekly\"] dropped (" +
                                          c.state + "): " + outcome) != std::string::npos)
          << c.state;
    }
  }
  // s3 belongs to the first row that writes, needs_you with a session id.
  EXPECT_NE(::td::test::log_text().find("[ai-threads] run-prompt name 'Weekly report' attached to its own conversation codex:s3"),
            std::string::npos);
  EXPECT_NE(::td::test::log_text().find("[ai-threads] run-prompt tag(s) [\"weekly\"] attached to its own conversation codex:s3"),
            std::string::npos);
}

TEST_F(JobLabelTest, AHookThatGivesTheJobItsSessionWritesOnceWithoutAType) {
  // The job has no type, so the claude in the key below has to come from the session-start hook.
  // The hooks carry no job id either; the table finds the job itself.
  staged("tab", json::array({"t"}), {{"mode", "tab"}, {"state", "submitted"}});
  ai_threads_job_on_session_start(jobs_, clock_, "sess", "startup", "claude");
  EXPECT_EQ(job("tab")["stage_name"], "  Weekly report  ");  // still "submitted": waits
  // The session id is known since the previous hook. This one moves the job out of submitted,
  // which makes the label due.
  ai_threads_job_on_activity(jobs_, clock_, "sess", "UserPromptSubmit");
  EXPECT_EQ(job("tab")["label_applied"]["key"], "claude:sess");
  EXPECT_EQ(ai_threads_names()["claude:sess"], "Weekly report");
  // Written once: a later rename by the person is not overwritten by the next hook.
  ai_threads_name_set("claude:sess", "Renamed");
  ai_threads_job_on_activity(jobs_, clock_, "sess", "Stop");
  EXPECT_EQ(ai_threads_names()["claude:sess"], "Renamed");
}

// A table pins its jobs' tabs and writes their staged names and tags into the stores it was made
// with, on a patch and on a hook alike; the process's own stores get none of it.
TEST_F(JobLabelTest, PinsAndLabelsGoToTheStoresTheTableWasHanded) {
  SharedStores shared;
  const std::filesystem::path folder = ::td::test::test_dir() / "own-thread-stores";
  // The folder's name is fixed, and the comparisons below cover the whole store, so entries from
  // an earlier run must go first.
  std::filesystem::remove_all(folder);
  const ThreadStoreFiles files{folder};
  // The stores and the file set are declared before the table, so they are destroyed after it.
  base::Guarded<JobTable> own{.value = JobTable(shared, files)};

  ai_job_open(own, clock_, "patched", {{"new", true}, {"type", "codex"}});
  ai_threads_job_patch(own, "patched", {{"stage_name", "Own name"}, {"stage_tags", {"mine"}}});
  // State, session id and resource arrive together: the same patch makes the label due and pins
  // the tab own-res to codex:own-sid.
  ai_threads_job_patch(own, "patched", {{"state", "done"}, {"sid", "own-sid"}, {"res", "own-res"}});

  ai_job_open(own, clock_, "hooked", {{"new", true}});
  ai_threads_job_patch(own, "hooked",
                       {{"mode", "tab"}, {"state", "submitted"}, {"res", "hook-res"}, {"stage_name", "Hooked"}});
  ai_threads_job_on_session_start(own, clock_, "hook-sid", "startup", "claude");
  ai_threads_job_on_activity(own, clock_, "hook-sid", "UserPromptSubmit");

  // Pins are keyed by the tab's resource. The ASSERTs come before at(), which throws on a missing
  // key.
  const auto pins = ai_threads_resumed_tabs(shared);
  ASSERT_TRUE(pins.contains("own-res"));
  EXPECT_EQ(pins.at("own-res").type, "codex");
  EXPECT_EQ(pins.at("own-res").sid, "own-sid");
  ASSERT_TRUE(pins.contains("hook-res"));
  EXPECT_EQ(pins.at("hook-res").sid, "hook-sid");
  EXPECT_EQ(ai_threads_names(files), json({{"codex:own-sid", "Own name"}, {"claude:hook-sid", "Hooked"}}));
  // The hooked job staged a name but no tags, and it gets no entry here, not even an empty one.
  EXPECT_EQ(ai_threads_tags(files), json({{"codex:own-sid", {"mine"}}}));

  // The same calls without a store argument read the process's own stores, where neither job may
  // have left a trace.
  EXPECT_FALSE(ai_threads_resumed_tab("own-res"));
  EXPECT_FALSE(ai_threads_resumed_tab("hook-res"));
  EXPECT_EQ(ai_threads_names(), json::object());
  EXPECT_EQ(ai_threads_tags(), json::object());
}

TEST_F(JobLabelTest, ThePickerNoteRecordsTheChoiceAndToastsForThePerson) {
  auto shell = std::make_shared<shell::RecordingAppShell>();
  struct Case {
    const char* ai;
    const char* by;
    const char* toast;
  };
  const Case cases[] = {{"codex", "default", "Sending to Codex (your default)"},
                        {"claude", "user", "Sending to Claude Code"},
                        {"kimi", "caller", nullptr}};
  for (const Case& c : cases) {
    // The by value doubles as the job id, so the three picks land on three separate jobs.
    ai_job_open(jobs_, clock_, c.by, {});
    ai_pick_note(jobs_, clock_, shell, c.by, c.ai, c.by);
    const json j = job(c.by);
    EXPECT_EQ(j["state"], "picked");
    EXPECT_EQ(j["type"], c.ai);
    EXPECT_EQ(j["picked_by"], c.by);
    EXPECT_EQ(j["picked_ms"], now());
  }
  // Three picks give two toasts: a choice made by the caller is recorded on its job like the
  // others but is not announced. The size is asserted because the next lines index into the list.
  const auto toasts = shell->calls_of("emit");
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0].event, "td-toast");
  EXPECT_EQ(toasts[0].payload, json({{"duration", 3500}, {"message", "Sending to Codex (your default)"}, {"type", "info"}}));
  EXPECT_EQ(toasts[1].payload["message"], "Sending to Claude Code");
  // An unknown job still toasts; no shell, no toast and no crash.
  ai_pick_note(jobs_, clock_, shell, "ghost", "codex", "user");
  EXPECT_EQ(shell->calls_of("emit").size(), 3u);
  ai_pick_note(jobs_, clock_, nullptr, "ghost", "codex", "user");
}

// Wraps one row in a successful census with a single group. json::array is spelled out so that a
// list of one stays an array.
json census_with(json row) {
  return {{"ok", true}, {"groups", json::array({{{"threads", json::array({std::move(row)})}}})}};
}

TEST_F(JobLabelTest, SettleWritesToTheOneConversationThatGainedThePrompt) {
  staged("j", json::array({"x"}), {{"state", "working"}});
  ::td::test::run_sync(ai_job_stage_settle(jobs_, process_thread_cache(), clock_, td::test::slot_census_refresh(), "j", "g1t2",
                                           json::array({{{"jsonl", "/home/u/.claude/projects/p/abc.jsonl"}}})));
  // With exactly one file gained, its name without folder and extension is the session id:
  // abc.jsonl gives abc. The job has no type, and the key gets claude.
  EXPECT_EQ(job("j")["label_applied"]["key"], "claude:abc");
  // The label went straight to its conversation, so nothing was parked to wait for a tab.
  EXPECT_TRUE(staged_labels().empty());
}

TEST_F(JobLabelTest, SettleBindsToTheTabResourceOrGivesUp) {
  struct Case {
    const char* name;
    json census;
    const char* waits_for;  // nullptr: dropped
  };
  // Two conversations gained the prompt, so neither can be singled out and the settle step turns
  // to the tab instead. It looks for g1t2 in the census and accepts the row if the type matches
  // the job's and the resource is more than new.
  const json two = json::array({{{"jsonl", "/p/a.jsonl"}}, {{"jsonl", "/p/b.jsonl"}}});
  const Case cases[] = {
      {"row with a resource", census_with({{"tid", "g1t2"}, {"type", "codex"}, {"res", "openai-codex://route/x"}}),
       "openai-codex://route/x"},
      {"row of another kind", census_with({{"tid", "g1t2"}, {"type", "claude"}, {"res", "r"}}), nullptr},
      {"resource new", census_with({{"tid", "g1t2"}, {"type", "codex"}, {"res", "new"}}), nullptr},
      {"census refused", json{{"ok", false}}, nullptr},
  };
  for (const Case& c : cases) {
    // The checks below expect one label or none, so the label parked by the first case must not
    // reach the later ones.
    td::test::fresh_staged_labels();
    staged(c.name, json::array({"x"}), {{"type", "codex"}, {"state", "tab_found"}});
    ::td::test::run_sync(ai_job_stage_settle(jobs_, process_thread_cache(), clock_, answering(c.census), c.name, "g1t2", two));
    const json j = job(c.name);
    // Unlike the due check's write, settling leaves both staged fields in the job and empties
    // them.
    EXPECT_EQ(j["stage_name"], "") << c.name;
    EXPECT_EQ(j["stage_tags"], json::array()) << c.name;
    if (c.waits_for) {
      EXPECT_EQ(j["label_waits_for_tab"], c.waits_for);
      // The parked label has the trimmed name, the job's type and the resource to wait for, which
      // is enough to apply it without the job.
      const auto labels = staged_labels();
      ASSERT_EQ(labels.size(), 1u);
      EXPECT_EQ(labels[0].ai, "codex");
      EXPECT_EQ(labels[0].name, "Weekly report");
      EXPECT_EQ(labels[0].tags, Strings{"x"});
      EXPECT_EQ(labels[0].res, c.waits_for);
      // The label's age counts from the start of the job, not from the moment it was settled.
      EXPECT_EQ(labels[0].created_ms, j["started_ms"].get<std::uint64_t>());
    } else {
      EXPECT_EQ(j["label_dropped"],
                "the job's tab could not be identified by resource, so the name was not guessed onto any tab")
          << c.name;
      EXPECT_TRUE(staged_labels().empty()) << c.name;
    }
  }
  EXPECT_NE(::td::test::log_text().find("name 'Weekly report' dropped, tab g1t2 has no resource identity"),
            std::string::npos);
}

TEST_F(JobLabelTest, SettleGivesUpWhenTheCensusOutlastsItsLimit) {
  staged("slow", json::array(), {{"state", "tab_found"}});
  // The census needs 5 s against a limit of 50 ms, so the limit ends the wait. The null passed for
  // the gained files leaves no conversation to choose either.
  const CensusRefreshSource slow{.cache = td::ai::process_thread_cache(), .census = []() -> boost::asio::awaitable<json> {
                                    co_await base::sleep_for(5s);
                                    co_return json{{"ok", true}};
                                  },
                                  .census_with_intent = {}};
  ::td::test::run_sync(ai_job_stage_settle(jobs_, process_thread_cache(), clock_, slow, "slow", "g1t1", nullptr, 50ms));
  EXPECT_TRUE(job("slow").contains("label_dropped"));
  // Nothing staged, or a job that already has its session: nothing to settle.
  ai_job_open(jobs_, clock_, "bare", {});
  ::td::test::run_sync(ai_job_stage_settle(jobs_, process_thread_cache(), clock_, slow, "bare", "g1t1", nullptr, 50ms));
  EXPECT_FALSE(job("bare").contains("label_dropped"));
  // A job in this state with a session id still holds its staged name after the settle step, which
  // leaves the writing to the due check.
  staged("known", json::array(), {{"sid", "s"}, {"state", "opening"}});
  ::td::test::run_sync(ai_job_stage_settle(jobs_, process_thread_cache(), clock_, slow, "known", "g1t1", nullptr, 50ms));
  EXPECT_EQ(job("known")["stage_name"], "  Weekly report  ");
}

TEST(SidDeliveryTest, Verdicts) {
  struct Case {
    Strings gained;
    bool typed;
    bool submitted;
    SidDeliveryVerdict want;
  };
  const Strings targets{"ABC-1", "old-0"};
  // The checks run in order. Not typed wins over everything, then not submitted, and only then do
  // the gained sessions count. One match among them is enough for delivered, and ABC-1 matches
  // abc-1, so case is ignored. Without a match the verdict lists all the gained ids; with none
  // gained it stays unconfirmed.
  const Case cases[] = {
      {{"abc-1"}, true, true, SidDelivered{}},
      {{"x", "old-0"}, true, true, SidDelivered{}},
      {{"x", "y"}, true, true, SidMisrouted{{"x", "y"}}},
      {{}, true, true, SidUnconfirmed{}},
      {{"abc-1"}, true, false, SidPrefilled{}},
      {{"abc-1"}, false, true, SidNotTyped{}},
      {{}, false, false, SidNotTyped{}},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_sid_delivery_verdict(targets, c.gained, c.typed, c.submitted), c.want);

  const auto misrouted = sid_verdict_end(SidMisrouted{{"x", "y"}}, "abc");
  EXPECT_EQ(misrouted.state, "misrouted");
  EXPECT_EQ(misrouted.members["error"], "the prompt appeared in x, y instead of abc");
  EXPECT_EQ(sid_verdict_end(SidDelivered{}, "abc").members["confirmed"], true);
  EXPECT_EQ(sid_verdict_end(SidUnconfirmed{}, "abc").state, "submit_unconfirmed");
  // A prompt typed but not sent also ends as delivered. The submitted member set to false is what
  // tells it from a prompt that was sent.
  EXPECT_EQ(sid_verdict_end(SidPrefilled{}, "abc").state, "delivered");
  EXPECT_EQ(sid_verdict_end(SidPrefilled{}, "abc").members["submitted"], false);
  EXPECT_EQ(sid_verdict_end(SidNotTyped{}, "abc").state, "failed");
}

TEST(SidDeliveryTest, GainedSessionsAndRefusals) {
  // A session id is the file name without .jsonl, after either kind of slash. Rows with another
  // extension, another key or a value that is not a string are skipped.
  const json gains = json::array({{{"jsonl", "/home/u/.claude/projects/p/s-1.jsonl"}},
                                  {{"jsonl", "C:\\Users\\u\\s-2.jsonl"}},
                                  {{"jsonl", "/p/s-3.json"}},
                                  {{"jsonl", "/p/.jsonl"}},
                                  {{"path", "/p/s-4.jsonl"}},
                                  {{"jsonl", 5}}});
  EXPECT_EQ(delivered_to_sids(gains), (Strings{"s-1", "s-2", ""}));
  // The braces build one object here, not a list holding an object, and anything but a list gives
  // no ids.
  EXPECT_TRUE(delivered_to_sids({{"jsonl", "/p/s.jsonl"}}).empty());

  const json contested = sid_refusal("abc", SidContested{{"g1t1", "g2t1"}}).answer();
  EXPECT_EQ(contested["ok"], false);
  EXPECT_EQ(contested["sid"], "abc");
  EXPECT_EQ(contested["error"],
            "2 open tabs claim sid abc and none of them is provably that conversation: nothing was delivered");
  // The answer carries the refusal twice: as a sentence for a reader in error, and as the refusal
  // value's debug text in refused.
  EXPECT_EQ(contested["refused"], debug_text(SidRefusal{SidContested{{"g1t1", "g2t1"}}}));
  EXPECT_EQ(contested["_hints"]["related"], json({"/ai-threads", "/ai-threads/run-prompt/status"}));
  EXPECT_EQ(sid_refusal("abc", SidGuessedWebview{3}).answer()["error"],
            "the tab for sid abc could only be matched to a chat box by position (3 chat boxes are visible): nothing "
            "was delivered");
  // The 2 in the sentence is the length of the list of other tabs, here a and b.
  EXPECT_EQ(sid_refusal("abc", SidSharedWebview{"w", {"a", "b"}}).answer()["error"],
            "the tab for sid abc shares its chat box with 2 other tab(s) in the census, so typing there could reach "
            "another conversation: nothing was delivered");
  EXPECT_EQ(sid_refusal("abc", SidNotOpen{}).answer()["_hints"]["note"],
            "GET /ai-threads lists the sid of every open tab; POST /ai-threads/inject {sid, type, mode:'back'} "
            "resumes a closed conversation headlessly.");
}

TEST(SidDeliveryTest, TheDeliveryLockIsHeldOnceAndATabIsClaimedOnce) {
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs = td::test::process_job_table();
  const Delivery delivery{{.clock = base::system_clock(), .frames = webview::FrameBus{}, .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  auto held = delivery.inject_lock().try_lock();
  ASSERT_TRUE(held);
  // A second attempt fails at once instead of waiting, so a caller can tell that another delivery
  // is under way.
  EXPECT_FALSE(delivery.inject_lock().try_lock());
  held->release();
  EXPECT_TRUE(delivery.inject_lock().try_lock());
  GuardedSet claims;
  // The result of insert is the claim itself: true for the one who added the resource, false for
  // whoever comes second. Checking with contains first would leave a gap between the two steps.
  EXPECT_TRUE(claims.insert("res-1"));
  EXPECT_FALSE(claims.insert("res-1"));
  EXPECT_TRUE(claims.erase("res-1"));
  EXPECT_FALSE(claims.contains("res-1"));
}

}  // namespace
}  // namespace td::ai
