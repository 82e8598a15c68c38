// The background run-prompt task over scripted steps: the delivery with the intent, the tab
// restore when `focus` is false, what is recorded in the job and the log line.

#include "ai/jobs/background_run.h"

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/job_state/job_table.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "job_clock_fixture.h"
#include "net/loopback_test_support.h"
#include "webview/webview_test_support.h"

namespace td::ai {
namespace {

using nlohmann::json;
using ::td::test::run_async;

struct Script {
  std::mutex mutex;
  std::vector<std::string> calls;  // in order: rows, deliver, wait, focus:<tid>
  std::deque<std::optional<json>> rows;
  std::vector<std::string> plan;
  std::vector<json> focus_answers;
  json delivery = json{{"ok", true}, {"state", "delivered"}};
  bool intent_seen = false;
  std::shared_ptr<std::promise<void>> gate;  // the delivery waits for it when set

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

class BackgroundRunTest : public test::JobClockTest {
 protected:
  BackgroundRunTest() { ::td::test::test_dir(); }  // the private log file
  std::shared_ptr<Script> s_ = std::make_shared<Script>();
  base::ScopedInstall<BackgroundRunSteps> steps_{
      background_run_steps(), BackgroundRunSteps{
          .deliver = [s = s_](control::SharedApp, json, std::string job,
                              CensusContext context) -> boost::asio::awaitable<json> {
            s->note("deliver");
            s->intent_seen = context.intent;
            if (s->gate) {
              auto future = s->gate->get_future().share();
              auto waiting = [future] { future.wait(); };
              co_await base::post_blocking("test gate", std::move(waiting));
            }
            json answer = s->delivery;
            if (answer.is_object()) answer["job"] = job;
            co_return answer;
          },
          .tab_rows = [s = s_]() -> boost::asio::awaitable<std::optional<json>> {
            s->note("rows");
            std::lock_guard lock(s->mutex);
            if (s->rows.empty()) co_return std::nullopt;
            auto next = s->rows.front();
            s->rows.pop_front();
            co_return next;
          },
          .restore_plan = [s = s_](const json& before, const json& after) {
            EXPECT_EQ(before, json("before"));
            EXPECT_EQ(after, json("after"));
            return s->plan;
          },
          .focus = [s = s_](std::string tid, std::string label) -> boost::asio::awaitable<json> {
            EXPECT_EQ(label, "");
            s->note("focus:" + tid);
            std::lock_guard lock(s->mutex);
            const std::size_t i = std::size_t(std::count_if(s->calls.begin(), s->calls.end(),
                                                             [](const std::string& c) { return c.starts_with("focus:"); })) - 1;
            co_return i < s->focus_answers.size() ? s->focus_answers[i] : json{{"ok", true}};
          },
          .wait = [s = s_](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
            EXPECT_EQ(pause, kRestoreSettle);
            s->note("wait");
            co_return;
          },
      }};

  json run(const json& body, const std::string& job = "j1") {
    ai_job_open(job, body);
    return run_async(run_prompt_background(nullptr, body, job));
  }
  json job_record(const std::string& id = "j1") { return ai_threads_backend_job(id).value_or(json()); }
};

TEST_F(BackgroundRunTest, WithoutKeepFrontNoRowsAreRead) {
  for (const json& focus : {json(), json("false"), json(true), json(0)}) {
    s_->calls.clear();
    json body = {{"prompt", "p"}};
    if (!focus.is_null()) body["focus"] = focus;
    const json answer = run(body);
    EXPECT_EQ(s_->calls, std::vector<std::string>{"deliver"}) << focus.dump();
    EXPECT_FALSE(answer.contains("focus_restored"));
    EXPECT_FALSE(job_record().contains("focus_restored"));
  }
  EXPECT_TRUE(s_->intent_seen);
}

TEST_F(BackgroundRunTest, RestoresThePlanInOrder) {
  s_->rows = {json("before"), json("after")};
  s_->plan = {"g0t1", "g1t0"};
  s_->focus_answers = {json{{"ok", true}}, json{{"state", "no ok member"}}};
  const json answer = run({{"prompt", "p"}, {"focus", false}});
  EXPECT_EQ(s_->calls, (std::vector<std::string>{"rows", "deliver", "wait", "rows", "focus:g0t1", "focus:g1t0"}));
  const json expected = {{"ok", false},
                         {"revealed", json::array({json{{"tid", "g0t1"}, {"ok", true}},
                                                   json{{"tid", "g1t0"}, {"ok", false}}})},
                         {"unchanged", false}};
  EXPECT_EQ(answer["focus_restored"], expected);
  EXPECT_EQ(answer["state"], "delivered");
  EXPECT_EQ(job_record()["focus_restored"], expected);
  // The plan in the debug form of every log line's lists: ", " between the quoted tids.
  EXPECT_TRUE(::td::test::wait_for_log(R"([ai-threads] focus:false restored the front tabs: ["g0t1", "g1t0"])"));
}

TEST_F(BackgroundRunTest, NothingMovedAndMissingRows) {
  s_->rows = {json("before"), json("after")};
  EXPECT_EQ(run({{"prompt", "p"}, {"focus", false}})["focus_restored"],
            (json{{"ok", true}, {"revealed", json::array()}, {"unchanged", true}}));
  EXPECT_TRUE(::td::test::wait_for_log("restored the front tabs: []\n"));

  // The list did not answer before: the delivery still runs.
  s_->calls.clear();
  s_->rows = {std::nullopt};
  json answer = run({{"prompt", "p"}, {"focus", false}}, "j2");
  EXPECT_EQ(s_->calls, (std::vector<std::string>{"rows", "deliver"}));
  EXPECT_EQ(answer["focus_restored"],
            (json{{"ok", false},
                  {"error", "the editor's tab list did not answer before the delivery, so there was nothing to "
                            "restore to"}}));
  EXPECT_EQ(job_record("j2")["focus_restored"], answer["focus_restored"]);

  // Not after: nothing is focused.
  s_->calls.clear();
  s_->rows = {json("before"), std::nullopt};
  s_->plan = {"g0t0"};
  answer = run({{"prompt", "p"}, {"focus", false}}, "j3");
  EXPECT_EQ(answer["focus_restored"]["error"], "the editor's tab list did not answer after the delivery");
  EXPECT_EQ(std::count(s_->calls.begin(), s_->calls.end(), "focus:g0t0"), 0);

  // A delivery answer that is no object: no record anywhere.
  s_->rows = {json("before"), json("after")};
  s_->delivery = json("odd");
  EXPECT_EQ(run({{"prompt", "p"}, {"focus", false}}, "j4"), json("odd"));
  EXPECT_FALSE(job_record("j4").contains("focus_restored"));
}

TEST_F(BackgroundRunTest, StartAnswersBeforeTheDeliveryEnds) {
  s_->rows = {json("before"), json("after")};
  s_->gate = std::make_shared<std::promise<void>>();
  const std::string job = start_run_prompt_background(nullptr, {{"prompt", "p"}, {"focus", false}, {"job", ""}});
  EXPECT_FALSE(job.empty());  // an empty `job` gets a fresh id
  ASSERT_TRUE(ai_threads_backend_job(job));
  EXPECT_FALSE(ai_threads_backend_job(job)->contains("focus_restored"));
  s_->gate->set_value();
  for (int i = 0; i < 500 && !ai_threads_backend_job(job)->contains("focus_restored"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*ai_threads_backend_job(job))["focus_restored"]["unchanged"], true);
  EXPECT_EQ(start_run_prompt_background(nullptr, {{"prompt", "p"}, {"job", "mine"}}), "mine");
}

}  // namespace
}  // namespace td::ai
