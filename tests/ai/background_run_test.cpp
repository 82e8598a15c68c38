// The background run-prompt task: the delivery with the intent, the tab restore when `focus` is
// false, what is recorded in the job and the log line. The tab list comes over real HTTP from the
// stand-in editor extension, the delivery is a new thread's road that changes what the list holds,
// the workbench answers the focus's clicks on the frame bus as the test says (the stand-in has no
// reveal) and the pause is on the task's clock.

#include "ai/jobs/background_run.h"
#include "support/job_tables.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "ai/jobs/run_prompt_routes.h"
#include "core/workspace/exec/editor_wake.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "control/dispatch_harness.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "support/test_clock.h"
#include "tab_clicks.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::td::test::run_on_tasks;
using Rows = std::vector<TabRow>;

TabRow row(std::int64_t g, std::int64_t t, std::string key, bool active = false, bool active_group = false) {
  return TabRow{g, t, std::move(key), active, active_group};
}

// The run's clock: a test clock whose every pause is noted among the run's calls.
class NotingClock final : public base::Clock {
 public:
  explicit NotingClock(std::function<void(base::Duration)> noted) : noted_(std::move(noted)) {}
  base::TimePoint now() const override { return clock_.now(); }
  base::WallTime wall_now() const override { return clock_.wall_now(); }
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    noted_(duration);
    co_await clock_.sleep_for(duration);
  }
  bool block_for(base::Duration duration, std::stop_token stop) override {
    noted_(duration);
    return clock_.block_for(duration, stop);
  }

 private:
  std::function<void(base::Duration)> noted_;
  test::TestClock clock_;
};

struct Script {
  std::mutex mutex;
  workspace::testing::StandIn* ext = nullptr;
  std::vector<std::string> made;  // in order: rows, deliver, wait, focus:<tid>
  std::size_t reads_noted = 0;
  std::optional<Rows> after;  // what the tab list holds once the delivery ran
  std::vector<json> focus_answers;
  std::size_t focused = 0;
  json delivery = json{{"ok", true}, {"state", "delivered"}};
  bool intent_seen = false;
  std::shared_future<void> gate;  // the delivery waits for it when set

  // Each read of the tab list the extension took since the last call, then the call.
  void note(std::string call) {
    std::lock_guard lock(mutex);
    flush();
    made.push_back(std::move(call));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    flush();
    return made;
  }
  void clear() {
    std::lock_guard lock(mutex);
    flush();
    made.clear();
  }

 private:
  void flush() {
    for (const std::size_t reads = ext->requests_to("/tabs").size(); reads_noted < reads; ++reads_noted) {
      made.push_back("rows");
    }
  }
};

// What GET /tabs answers from now on: the rows, or a failure when none.
void list(workspace::testing::StandIn& ext, const std::optional<Rows>& rows) {
  if (!rows) {
    ext.behave("/tabs", {{"status", 500}, {"body", R"({"ok":false})"}});
    return;
  }
  ext.behave("/tabs");
  json tabs = json::array();
  for (const auto& r : *rows) {
    tabs.push_back({{"groupIndex", r.group_index}, {"tabIndex", r.tab_index}, {"key", r.key}, {"active", r.active},
                    {"isActiveGroup", r.active_group}});
  }
  const auto peers = workspace::testing::TestMachine::shared().peers();
  const auto answer = workspace::extension_exchange(*peers, workspace::ExtensionExchange{
      .method = "POST", .port = ext.port(), .path = "/__standin/tabs", .json_body = json{{"tabs", tabs}}.dump(),
      .total_limit = 5000ms});
  ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().text);
}

// Two groups, the second holding the keyboard focus, and what a delivery that opened a tab in
// front of each leaves: the first group's old front tab comes back first, the focused group's last.
const Rows kBefore = {row(0, 0, "a"), row(0, 1, "b", true), row(1, 0, "c", true, true)};
const Rows kOpened = {row(0, 0, "a"), row(0, 1, "b"), row(0, 2, "x", true), row(1, 0, "c"),
                      row(1, 1, "y", true, true)};

class BackgroundRunTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    s_->ext = &start_on(0);
    // No page search goes past the frame bus.
    base::PortConfig ports = base::get_runtime_ports();
    ports.control = workspace::testing::free_port();
    base::set_runtime_ports(ports);
  }
  void TearDown() override {
    base::wait_for_spawned_tasks(5s);
    ExtensionClientTest::TearDown();
  }

  // The list the run reads first, and the one the delivery leaves (none: the list fails then).
  void tabs(const std::optional<Rows>& before, const std::optional<Rows>& after) {
    list(*s_->ext, before);
    std::lock_guard lock(s_->mutex);
    s_->after = after;
  }
  // A new thread opened by the caller's type: the road the run-prompt takes for it here.
  static json body(json extra = json::object()) {
    json body = {{"prompt", "p"}, {"new", true}, {"type", "claude"}};
    body.update(extra);
    return body;
  }
  json run(const json& body, const std::string& job = "j1") {
    ai_job_open(jobs_, delivery_.clock(), job, body);
    return run_on_tasks(run_prompt_background(delivery_, nullptr, body, job, open_new_));
  }
  json job_record(const std::string& id = "j1") { return ai_threads_backend_job(jobs_, id).value_or(json()); }
  bool logged(const std::string& line) const {
    return workspace::testing::eventually(
        [&] { return workspace::testing::read_file(env_.log_path()).find(line) != std::string::npos; });
  }

  std::shared_ptr<Script> s_ = std::make_shared<Script>();
  // The runs' new threads: a Claude road that delivers as the script says.
  const RunPromptNewThread roads_{.roads = {{"claude", [s = s_](RunPromptRequest request,
                                                      std::string) -> boost::asio::awaitable<json> {
        s->note("deliver");
        std::optional<Rows> after;
        std::shared_future<void> gate;
        {
          std::lock_guard lock(s->mutex);
          s->intent_seen = request.context.intent;
          after = s->after;
          gate = s->gate;
        }
        if (gate.valid()) {
          auto waiting = [gate] { gate.wait(); };
          co_await base::post_blocking("test gate", std::move(waiting));
        }
        list(*s->ext, after);
        json answer = s->delivery;
        if (answer.is_object()) answer["job"] = request.job;
        co_return answer;
      }}}};
  const NewThreadRoad open_new_ = [this](RunPromptRequest request, std::string type) {
    return open_new_thread_in(delivery_.jobs(), delivery_.clock(), roads_, std::move(request), std::move(type));
  };
  test::ScriptedFrameBus workbench_{[s = s_](const std::string& script) -> std::vector<webview::FrameEval> {
    const auto click = testing::tab_click_of(script);
    if (!click) return {};
    EXPECT_EQ(click->want, "");
    s->note("focus:" + click->tid());
    std::lock_guard lock(s->mutex);
    const std::size_t i = s->focused++;
    const json answer = i < s->focus_answers.size() ? s->focus_answers[i] : json{{"ok", true}};
    return {testing::ClaudeEditorFrames::at_code_server().workbench(answer.dump())};
  }};
  NotingClock clock_{[s = s_](base::Duration pause) {
    EXPECT_EQ(pause, kRestoreSettle);
    s->note("wait");
  }};
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  Delivery delivery_{{.clock = clock_, .frames = test::ScriptedFrameBus::bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
};

TEST_F(BackgroundRunTest, WithoutKeepFrontNoRowsAreRead) {
  tabs(kBefore, kOpened);
  for (const json& focus : {json(), json("false"), json(true), json(0)}) {
    s_->clear();
    const json answer = run(focus.is_null() ? body() : body({{"focus", focus}}));
    EXPECT_EQ(s_->calls(), std::vector<std::string>{"deliver"}) << focus.dump();
    EXPECT_FALSE(answer.contains("focus_restored"));
    EXPECT_FALSE(job_record().contains("focus_restored"));
  }
  EXPECT_TRUE(s_->intent_seen);
}

TEST_F(BackgroundRunTest, RestoresThePlanInOrder) {
  tabs(kBefore, kOpened);
  s_->focus_answers = {json{{"ok", true}}, json{{"state", "no ok member"}}};
  const json answer = run(body({{"focus", false}}));
  EXPECT_EQ(s_->calls(), (std::vector<std::string>{"rows", "deliver", "wait", "rows", "focus:g0t1", "focus:g1t0"}));
  const json expected = {{"ok", false},
                         {"revealed", json::array({json{{"tid", "g0t1"}, {"ok", true}},
                                                   json{{"tid", "g1t0"}, {"ok", false}}})},
                         {"unchanged", false}};
  EXPECT_EQ(answer["focus_restored"], expected);
  EXPECT_EQ(answer["state"], "delivered");
  EXPECT_EQ(job_record()["focus_restored"], expected);
  // The plan in the debug form of every log line's lists: ", " between the quoted tids.
  EXPECT_TRUE(logged(R"([ai-threads] focus:false restored the front tabs: ["g0t1", "g1t0"])"));
}

TEST_F(BackgroundRunTest, NothingMovedAndMissingRows) {
  tabs(kBefore, kBefore);
  EXPECT_EQ(run(body({{"focus", false}}))["focus_restored"],
            (json{{"ok", true}, {"revealed", json::array()}, {"unchanged", true}}));
  EXPECT_TRUE(logged("restored the front tabs: []\n"));

  // The list did not answer before: the delivery still runs.
  s_->clear();
  tabs(std::nullopt, kOpened);
  json answer = run(body({{"focus", false}}), "j2");
  EXPECT_EQ(s_->calls(), (std::vector<std::string>{"rows", "deliver"}));
  EXPECT_EQ(answer["focus_restored"],
            (json{{"ok", false},
                  {"error", "the editor's tab list did not answer before the delivery, so there was nothing to "
                            "restore to"}}));
  EXPECT_EQ(job_record("j2")["focus_restored"], answer["focus_restored"]);

  // Not after, though the delivery moved the front tabs: nothing is focused.
  s_->clear();
  tabs(kBefore, std::nullopt);
  answer = run(body({{"focus", false}}), "j3");
  EXPECT_EQ(answer["focus_restored"]["error"], "the editor's tab list did not answer after the delivery");
  const auto made = s_->calls();
  EXPECT_EQ(std::count_if(made.begin(), made.end(), [](const std::string& c) { return c.starts_with("focus:"); }), 0);

  // A delivery answer that is no object: no record anywhere.
  tabs(kBefore, kBefore);
  s_->delivery = json("odd");
  EXPECT_EQ(run(body({{"focus", false}}), "j4"), json("odd"));
  EXPECT_FALSE(job_record("j4").contains("focus_restored"));
}

// The way a caller asks for it: the route answers "accepted" at once, and the job the caller
// polls gains what the detached run restored.
TEST_F(BackgroundRunTest, TheRouteAnswersAcceptedAndTheJobRecordsTheRestore) {
  RunPromptRoutes routes{.delivery = delivery_, .open_new = open_new_, .wake_editor = workspace::wake_editor_for_work};
  install_run_prompt_routes(routes);
  ::td::test::DispatchHarness harness;
  tabs(kBefore, kOpened);
  const json answer =
      harness.post("/ai-threads/run-prompt", body({{"focus", false}, {"background", true}, {"job", "bg"}}).dump()).json();
  EXPECT_EQ(answer, run_prompt_accepted_answer("bg"));
  json status;
  ASSERT_TRUE(workspace::testing::eventually([&] {
    status = harness.get("/ai-threads/run-prompt/status?job=bg").json();
    return status["job"].contains("focus_restored");
  })) << status;
  EXPECT_EQ(status["job"]["focus_restored"],
            (json{{"ok", true},
                  {"revealed", json::array({json{{"tid", "g0t1"}, {"ok", true}}, json{{"tid", "g1t0"}, {"ok", true}}})},
                  {"unchanged", false}}));
  EXPECT_EQ(s_->calls(), (std::vector<std::string>{"rows", "deliver", "wait", "rows", "focus:g0t1", "focus:g1t0"}));
  EXPECT_TRUE(s_->intent_seen);
}

TEST_F(BackgroundRunTest, StartAnswersBeforeTheDeliveryEnds) {
  tabs(kBefore, kBefore);
  std::promise<void> gate;
  s_->gate = gate.get_future().share();
  const std::string job = start_run_prompt_background(delivery_, nullptr, body({{"focus", false}, {"job", ""}}), open_new_);
  EXPECT_EQ(job, "");  // the caller's `job` text is the id, the empty one included
  ASSERT_TRUE(ai_threads_backend_job(jobs_, job));
  EXPECT_FALSE(ai_threads_backend_job(jobs_, job)->contains("focus_restored"));
  gate.set_value();
  for (int i = 0; i < 500 && !ai_threads_backend_job(jobs_, job)->contains("focus_restored"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*ai_threads_backend_job(jobs_, job))["focus_restored"]["unchanged"], true);
  EXPECT_EQ(start_run_prompt_background(delivery_, nullptr, body({{"job", "mine"}}), open_new_), "mine");
}

}  // namespace
}  // namespace td::ai
