/*
 * Sends requests to the set-up control routes through a test HTTP harness and checks the answers
 * along with what they leave behind: emitted events, window scripts, log lines and files in the
 * configuration folder. The base fixture gives the routes a test clock, a settable machine and a
 * one-frame page, which they read through pointers into the fixture, so these must exist before
 * the routes are built. The countdown and consent fixtures extend it and also reset state that
 * outlives a test, such as the route table, the runtime ports and the question flags. Two plain
 * tests cover the parsing of step ids and flag names.
 */
#include "setup/setup_state_routes.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "cloud/wslconfig_ledger.h"
#include "control/answers.h"
#include "control/dispatch_harness.h"
#include "setup/wslconfig_consent_routes.h"
#include "setup_fixture.h"
#include "support/test_clock.h"
#include "shell/script_call.h"
#include "webview/eval/frame_eval.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/machine_queries.h"

namespace td::setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// The main window's page as the frame bus the routes are handed shows it: one shell frame, which
// answers the countdown's overlay with `overlay` and keeps every script sent to it.
class ShellPage {
 public:
  // The returned bus keeps a pointer to this page, so the page must outlive whatever holds the
  // bus. The bus's third argument is ignored.
  webview::FrameBus bus() {
    return {[this](std::string script, std::vector<std::int64_t> ids, std::uint64_t) {
      return answer(this, std::move(script), std::move(ids));
    }};
  }
  // Hands back a copy made under the lock, so a test can inspect it while requests may still add
  // scripts.
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  void set_overlay(std::string overlay) {
    std::lock_guard lock(mutex_);
    overlay_ = std::move(overlay);
  }

 private:
  static constexpr std::int64_t kCtx = 4;
  // A plain function of the page: the coroutine keeps no capture of a callable that may go first.
  static boost::asio::awaitable<std::vector<webview::FrameEval>> answer(ShellPage* page, std::string script,
                                                                       std::vector<std::int64_t> ids) {
    const std::string url = "http://" + std::string(webview::app_page_host()) + "/index.html";
    // The lock is taken in a coroutine that never suspends while holding it, so it is released on
    // the thread that took it.
    std::lock_guard lock(page->mutex_);
    page->scripts_.push_back(script);
    // An empty id list addresses the frame without naming it; otherwise the list must be exactly
    // {4}, and {4, 5} gets no result. The script has been recorded by then, so a script sent to
    // the wrong context still shows up in scripts().
    if (!ids.empty() && ids != std::vector<std::int64_t>{kCtx}) co_return std::vector<webview::FrameEval>{};
    // A request for the frame's address gets the URL, and any other script is taken for the
    // overlay.
    const std::string value = script == "location.href" ? url : page->overlay_;
    co_return std::vector<webview::FrameEval>{{.origin = {}, .url = url, .value = value, .ctx = kCtx, .ok = true}};
  }
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
  std::string overlay_ = "countdown-started";
};

class SetupStateRoutes : public testing::SetupTest {
 protected:
  SetupStateRoutes() : harness_(std::make_unique<td::test::DispatchHarness>(app_)), home_(root_) {
    install_setup_state_routes(routes_);
    // The machine starts unregistered, listed as stopped and with code-server silent, which is
    // what the fresh status snapshot expects.
    answer_machine(false, false, false);
  }

  // The optional listing is packed into one atomic integer, with -1 for nothing, 0 for stopped and
  // 1 for running, so a request on another thread can read it without a lock. The three values are
  // stored one by one, so change them between requests, not during one.
  void answer_machine(bool registered, std::optional<bool> running, bool code_server) {
    registered_ = registered;
    running_ = running ? int(*running) : -1;
    code_server_ = code_server;
  }
  // The machine's registration and listing as answer_machine last set them (-1: not listed).
  workspace::MachineQueries queries() {
    // The queries read the fixture's values when they are called, not when they are built. That is
    // how a later answer_machine() reaches routes that are already installed.
    workspace::MachineQueries queries;
    queries.registered = [this]() -> std::expected<bool, std::string> { return registered_.load(); };
    queries.listed_running = [this]() -> std::optional<bool> {
      const int running = running_.load();
      if (running < 0) return std::nullopt;
      return running == 1;
    };
    return queries;
  }
  // code-server's answer over HTTP as answer_machine last set it.
  workspace::CodeServerLiveness liveness() {
    workspace::CodeServerLiveness liveness;
    liveness.http_liveness = [this] {
      return code_server_ ? workspace::HttpLiveness::alive : workspace::HttpLiveness::not_alive;
    };
    return liveness;
  }

  td::test::DispatchHarness& http() { return *harness_; }

  // The answer as the route built it, without the note the front door adds to risky routes.
  static json route_answer(const td::test::Reply& reply) {
    // An answer that is not an object is returned unchanged, and erasing an absent key does
    // nothing, so this works for risky and ordinary routes alike.
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");
    return answer;
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& call : recorder_->calls_of("emit")) out.push_back(call.event);
    return out;
  }

  // The control server's harness points APPDATA and the log at its own folder when it is first
  // made; this points them back at the test's.
  struct Home {
    explicit Home(const fs::path& root)
        : appdata("APPDATA", root.string()), log("TD_LOG_PATH", (root / "test.log").string()) {}
    td::test::ScopedEnv appdata;
    td::test::ScopedEnv log;
  };

  // The order of these two members matters: the harness changes the environment while it is built,
  // and home_ then sets it back. Swapped, the routes would use the harness's folder and the file
  // checks would look in the wrong place.
  std::unique_ptr<td::test::DispatchHarness> harness_;
  Home home_;
  // The pauses pass at once, having moved the clock on by their length.
  td::test::TestClock clock_;
  std::atomic<bool> code_server_ = false;
  std::atomic<bool> registered_ = false;
  std::atomic<int> running_ = 0;
  ShellPage page_;
  // Declared last because its initialiser borrows the clock and the page and captures the fixture
  // for the machine's answers, so those members must already be constructed.
  td::setup::SetupStateRoutes routes_{
      {.clock = clock_, .liveness = liveness(), .queries = queries(), .frames = page_.bus()},
      {.countdown_request = std::chrono::seconds(10)}};
};

TEST(SetupStepId, PathsAndTheirIds) {
  const std::string longest(128, 'a');
  const struct {
    std::string path;
    std::optional<std::string> id;
  } cases[] = {
      {"/setup/step/ensure-workspace", "ensure-workspace"},
      {"/setup/step//setup/step/os-baseline", "os-baseline"},  // the prefix goes as often as it repeats
      {"/setup/step/setup/step/x", std::nullopt},
      {"/setup/step/", std::nullopt},
      {"/setup/step/a/b", std::nullopt},
      {"/setup/step/" + longest, longest},
      {"/setup/step/" + longest + "a", std::nullopt},
      {"/setup/step/a\nb", std::nullopt},
      {"/setup/step/a\x1b[31m", std::nullopt},
      {"/setup/step/a\x7f", std::nullopt},
      {"/setup/step/caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // Stripping the prefix from "/setup/step//setup/step/os-baseline" leaves
  // "/setup/step/os-baseline", which is stripped again. "/setup/step/setup/step/x" leaves
  // "setup/step/x", which no longer starts with the prefix and is refused for its slashes. An id
  // may have up to 128 bytes; newline, escape and delete are refused, while UTF-8 bytes pass.
  for (const auto& c : cases) EXPECT_EQ(step_id_from_path(c.path), c.id) << c.path;
}

// Flag names are held to a narrower rule than step ids: up to 64 characters from ASCII letters,
// digits, dot, dash and underscore. The accented name accepted as a step id is refused here.
TEST(SetupFlagNames, OnlyPlainNames) {
  for (const std::string& good : std::vector<std::string>{"assisted_signin", "a", "A.b-c_9", std::string(64, 'x')}) {
    EXPECT_TRUE(setup_flag_name_ok(good)) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a\nb", "a/b", "caf\xc3\xa9", "x=1", std::string(65, 'x')}) {
    EXPECT_FALSE(setup_flag_name_ok(bad)) << bad;
  }
}

TEST_F(SetupStateRoutes, StepRouteRefusesMalformedIdsBeforeReadingTheBody) {
  for (const std::string& path :
       std::vector<std::string>{"/setup/step/", "/setup/step/a/b", "/setup/step/" + std::string(129, 'x')}) {
    // A malformed id is answered with status 200 and ok false, so a caller has to look at the body
    // and not just the status.
    const auto reply = http().post(path, R"({"dry_run":false})");
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.json(),
              json({{"ok", false}, {"error", "missing or malformed step id, use POST /setup/step/<id>"}}))
        << path;
  }
  // Without the trailing slash the path does not reach the step route at all, hence 404 and not
  // the malformed id answer.
  EXPECT_EQ(http().post("/setup/step").status, 404);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(exists("setup-trigger.json"));
  EXPECT_FALSE(exists("setup-trigger-backend.json"));
}

TEST_F(SetupStateRoutes, StepRouteShowsThePanelThenQueuesTheTrigger) {
  // The window named "td" is what lets the route evaluate the panel setter; without it panel_shown
  // would be false.
  recorder_->add_window("td");
  const auto before = clock_.now();
  const auto reply = http().post("/setup/step/os-baseline", "");
  // The page had the panel's mount pause before the step was asked for.
  EXPECT_EQ(clock_.now() - before, td::setup::SetupStateRoutes::Options{}.step_panel_mount);
  const json answer = reply.json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["step_id"], "os-baseline");
  EXPECT_EQ(answer["continue_after"], false);
  EXPECT_EQ(answer["panel_shown"], true);
  EXPECT_EQ(answer["event_emitted"], "setup-run-step");
  // The order is part of the contract: the panel has to be asked for before the step event, or the
  // event could arrive with no panel mounted to receive it.
  EXPECT_THAT(events(), ::testing::ElementsAre("setup-panel-show", "setup-run-step"));
  EXPECT_EQ(emitted("setup-run-step").at(0).payload, json({{"step_id", "os-baseline"}}));
  const auto evals = recorder_->calls_of("eval");
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].label, "td");
  EXPECT_THAT(evals[0].script, HasSubstr("window.__tdSetSetupPanel(true)"));
  EXPECT_EQ(recorder_->calls_of("focus").size(), 1u);

  const json trigger = read_json("setup-trigger.json");
  EXPECT_EQ(trigger["action"], "run_step");
  EXPECT_EQ(trigger["step_id"], "os-baseline");
  ASSERT_TRUE(trigger["ts"].is_number_unsigned());
  // The trigger holds whole seconds while the clock gives milliseconds, so the value is divided by
  // 1000. The comparison can be exact because the test clock stands still between the write and
  // this read.
  EXPECT_EQ(trigger["ts"].get<std::uint64_t>(), clock_.unix_ms() / 1000);
  EXPECT_EQ(trigger.size(), 3u);
  // Both trigger files get the same bytes, so a reader of either one sees the same request.
  EXPECT_EQ(read("setup-trigger-backend.json"), read("setup-trigger.json"));
  EXPECT_EQ(read("setup-trigger.json").find(' '), std::string::npos);  // compact
  EXPECT_THAT(log_text(), HasSubstr("[control] /setup/step/os-baseline continue_after=false dry_run=false"));
}

TEST_F(SetupStateRoutes, StepRouteRunFromWithoutAMainWindow) {
  // No window was added, so the setter script is skipped, yet both events still go out.
  // continue_after turns the request from a single step into a run from that step on.
  const json answer = http().post("/setup/step/wait-codeserver", R"({"continue_after":true})").json();
  EXPECT_EQ(answer["panel_shown"], false);
  EXPECT_EQ(answer["event_emitted"], "setup-run-from");
  EXPECT_THAT(events(), ::testing::ElementsAre("setup-panel-show", "setup-run-from"));
  EXPECT_TRUE(recorder_->calls_of("eval").empty());
  EXPECT_EQ(read_json("setup-trigger-backend.json")["action"], "run_from");
  // A switch counts only as a real boolean.
  EXPECT_EQ(http().post("/setup/step/x", R"({"continue_after":"true"})").json()["event_emitted"], "setup-run-step");
}

TEST_F(SetupStateRoutes, StepDryRunTouchesNothing) {
  recorder_->add_window("td");
  // The window is there on purpose: it shows that the missing script and events come from dry_run
  // and not from the lack of a window. continue_after still counts, since the described event is
  // setup-run-from.
  const json answer = http().post("/setup/step/verify-setup", R"({"dry_run":true,"continue_after":true})").json();
  EXPECT_EQ(answer["dry_run"], true);
  EXPECT_EQ(answer["would"],
            "Force panel visible, wait 1.5s for mount, emit 'setup-run-from' event for step 'verify-setup'.");
  EXPECT_TRUE(recorder_->calls().empty());
  EXPECT_FALSE(exists("setup-trigger.json"));
  EXPECT_FALSE(exists("setup-trigger-backend.json"));
}

TEST_F(SetupStateRoutes, HeadlessRoutesAreRefused) {
  const struct {
    const char* path;
    const char* use_instead;
  } cases[] = {
      {"/setup/run-all", "Setup panel (run/resume button), or relaunch TD"},
      {"/setup/run-step", "Setup panel (per-step run/retry), or relaunch TD"},
      {"/setup/virgin-reset", "/setup/panel/run-virgin-reset"},
      {"/virgin-reset", "/setup/panel/run-virgin-reset"},
  };
  for (const auto& c : cases) {
    // Past the catastrophic gate, which the front door keeps in front of the reset paths.
    const auto reply = http().post(fmt::format("{}?confirm=1", c.path), R"({"force":true})");
    // Status 410 sets these refusals apart from an unknown path's 404, and use_instead names what
    // took the route's place.
    EXPECT_EQ(reply.status, 410) << c.path;
    const json answer = reply.json();
    EXPECT_EQ(answer["ok"], false) << c.path;
    EXPECT_EQ(answer["deprecated"], true) << c.path;
    EXPECT_EQ(answer["refused"], true) << c.path;
    EXPECT_EQ(answer["use_instead"], c.use_instead) << c.path;
    EXPECT_THAT(answer["error"].get<std::string>(), ::testing::StartsWith("Refused: ")) << c.path;
    EXPECT_THAT(log_text(), HasSubstr(fmt::format("[control] REFUSED {} (deprecated headless trigger)", c.path)));
  }
  // Checked after the whole table, so no refused route emitted, evaluated or focused anything
  // along the way.
  EXPECT_TRUE(recorder_->calls().empty());
  EXPECT_FALSE(exists("setup-trigger-backend.json"));
}

TEST_F(SetupStateRoutes, StateIsReadTrimmed) {
  const struct {
    std::optional<std::string> content;
    const char* state;
  } cases[] = {
      {std::nullopt, "never-run"}, {"  \n", "never-run"}, {" complete \n", "complete"}, {"incomplete:vscode", "incomplete:vscode"}};
  // A missing file and one holding nothing but white space both read as "never-run". Other content
  // comes back with the white space at its ends removed.
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(config() / "setup-state.txt", ec);
    if (c.content) write("setup-state.txt", *c.content);
    const json answer = http().get("/setup/state").json();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["state"], c.state) << c.content.value_or("(no file)");
  }
}

TEST_F(SetupStateRoutes, StateWritesOnlyKnownValues) {
  for (const char* accepted : {"never-run", "complete", "incomplete:vscode", "incomplete:auth-connectivity"}) {
    const json answer = http().post("/setup/state", json({{"state", accepted}}).dump()).json();
    EXPECT_EQ(answer["ok"], true) << accepted;
    EXPECT_EQ(read("setup-state.txt"), accepted);
  }
  EXPECT_THAT(log_text(), HasSubstr("[control] Setup state set to: incomplete:auth-connectivity"));
  // The match is exact and case sensitive: "Complete" fails, a phase may not be empty, and "wiki"
  // is not among the five listed phases. The doubled braces in the expected text are fmt's escape
  // for single ones.
  for (const char* refused : {"incomplete:", "incomplete:wiki", "Complete", "error", "in-progress"}) {
    const json answer = route_answer(http().post("/setup/state", json({{"state", refused}}).dump()));
    EXPECT_EQ(answer, json({{"error", fmt::format("Invalid state '{}'. Must be 'never-run', 'complete', or "
                                                  "'incomplete:{{phase}}' where phase is one of [\"docker\", "
                                                  "\"platform\", \"auth-connectivity\", \"vscode\", \"claude\"]",
                                                  refused)}}))
        << refused;
  }
  // An empty string, a number, a body that is not JSON and an array all count as a missing field,
  // so they get that message and not the one for an invalid state.
  for (const char* body : {"", "not json", R"({"state":""})", R"({"state":7})", "[]"}) {
    EXPECT_EQ(route_answer(http().post("/setup/state", body)), json({{"error", "missing 'state' field"}})) << body;
  }
  // The last accepted value is still in the file, so none of the refused requests wrote to it.
  EXPECT_EQ(read("setup-state.txt"), "incomplete:auth-connectivity");
}

TEST_F(SetupStateRoutes, ForceCloseCompletesAndTellsThePage) {
  write("setup-state.txt", "incomplete:claude");
  const json answer = http().post("/setup/force-close").json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["state"], "complete");
  EXPECT_EQ(read("setup-state.txt"), "complete");
  ASSERT_EQ(emitted("setup-progress").size(), 1u);
  EXPECT_EQ(emitted("setup-progress")[0].payload, json({{"force_closed", true}, {"state", "complete"}}));
  EXPECT_THAT(log_text(), HasSubstr("[control] Setup force-closed (state set to complete)"));

  // A state file that cannot be written is reported and nothing is emitted.
  fs::remove(config() / "setup-state.txt");
  // A directory with something in it now has the state file's name, so it can be neither opened
  // for writing nor replaced by a file. The old file has to go first, or the directory could not
  // be created.
  fs::create_directories(config() / "setup-state.txt" / "in-the-way");
  const json failed = http().post("/setup/force-close").json();
  EXPECT_THAT(failed["error"].get<std::string>(), ::testing::StartsWith("Failed to write: "));
  EXPECT_FALSE(failed.contains("ok"));
  // The count is still the one from the successful close, so the page is not told of a completion
  // that was never stored.
  EXPECT_EQ(emitted("setup-progress").size(), 1u);
}

TEST_F(SetupStateRoutes, FlagsStoreOnlyPlainBooleanNames) {
  EXPECT_EQ(http().get("/setup/flags").json()["flags"], json::object());
  // One of the six entries is kept. The number and the string fail for not being booleans, and the
  // other three fail by name: a space, a newline and brackets, and a length of 65.
  const json body = {{"assisted_signin", true},
                     {"count", 1},
                     {"text", "yes"},
                     {"bad name", true},
                     {"forged\n[flags] admin", true},
                     {std::string(65, 'f'), true}};
  const auto answer_reply = http().post("/setup/flags", body.dump());
  EXPECT_EQ(route_answer(answer_reply), json({{"ok", true}, {"applied", {{"assisted_signin", true}}}}));
  EXPECT_EQ(http().get("/setup/flags").json()["flags"], json({{"assisted_signin", true}}));
  // The refused name contains a newline and would start a line of its own in the log, so it must
  // not be written there.
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("forged")));
  // A body that is not an object is no error here: it applies nothing and still answers ok.
  EXPECT_EQ(route_answer(http().post("/setup/flags", "[true]")), json({{"ok", true}, {"applied", json::object()}}));

  // The first three bytes are a UTF-8 byte order mark, which the reader has to skip before it
  // parses the file.
  write("setup-flags.json", "\xEF\xBB\xBF{\"suppress_td_approval_prompts\":true}");
  EXPECT_EQ(http().get("/setup/flags").json()["flags"], json({{"suppress_td_approval_prompts", true}}));
  // An unparsable flags file reads as no flags, so the route still answers with an empty object
  // and its hints.
  write("setup-flags.json", "{broken");
  const json broken = http().get("/setup/flags").json();
  EXPECT_EQ(broken["flags"], json::object());
  EXPECT_EQ(broken["_hints"]["related"], json({"/setup/state"}));
}

TEST_F(SetupStateRoutes, TriggerReadAndDelete) {
  const json none = http().get("/setup/trigger").json();
  // With no trigger file the answer is an object holding nothing but the hints.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none.contains("_hints"));

  // The file's content is returned as it stands, and hints are added when it is an object. An
  // array comes back without them, and text that is not JSON comes back as null.
  write("setup-trigger.json", R"([1,2])");
  EXPECT_EQ(http().get("/setup/trigger").json(), json({1, 2}));
  write("setup-trigger.json", "not json");
  EXPECT_EQ(http().get("/setup/trigger").json(), json(nullptr));
  write("setup-trigger.json", R"({"action":"run_step","step_id":"x","ts":5})");
  const json record = http().get("/setup/trigger").json();
  EXPECT_EQ(record["step_id"], "x");
  EXPECT_TRUE(record.contains("_hints"));

  // Deleting twice gives the same answer. "deleted" therefore says that the file is gone, not that
  // this request removed it.
  for (int i = 0; i < 2; ++i) {
    const json deleted = http().send("DELETE", "/setup/trigger").json();
    EXPECT_EQ(deleted["ok"], true);
    EXPECT_EQ(deleted["deleted"], true);
  }
  EXPECT_FALSE(exists("setup-trigger.json"));
}

TEST_F(SetupStateRoutes, StatusSnapshot) {
  const json fresh = http().get("/setup-status").json();
  EXPECT_EQ(fresh["message"], "No workspace machine: ready to set up");
  EXPECT_EQ(fresh["setup_phase"], "");
  EXPECT_EQ(fresh["pull_bytes"], 0);
  EXPECT_EQ(fresh["pull_total"], 0);
  EXPECT_EQ(fresh["pull_percent"], 0);
  EXPECT_EQ(fresh["distro_registered"], false);
  EXPECT_EQ(fresh["volume_name"], nullptr);
  EXPECT_EQ(fresh["token_exists"], false);
  EXPECT_EQ(fresh["runtime"], "nspawn");
  EXPECT_FALSE(fresh.contains("ok"));

  // Registration decides first: an unregistered machine is not running even when the listing and
  // code-server both say so. For a registered one, either of the two is enough, and a machine
  // missing from the listing counts as stopped unless code-server answers.
  const struct {
    bool registered;
    std::optional<bool> listed_running;
    bool code_server;
    bool running;
    const char* message;
  } cases[] = {
      {true, true, false, true, "Running"},
      {true, false, true, true, "Running"},  // code-server answering counts as running
      {true, std::nullopt, false, false, "Workspace stopped"},
      {false, true, true, false, "No workspace machine: ready to set up"},
  };
  for (const auto& c : cases) {
    answer_machine(c.registered, c.listed_running, c.code_server);
    const json answer = http().get("/setup-status").json();
    EXPECT_EQ(answer["distro_running"], c.running);
    EXPECT_EQ(answer["container_running"], c.running);
    EXPECT_EQ(answer["container_exists"], c.registered);
    EXPECT_EQ(answer["message"], c.message);
  }

  // The first line of this file is the container's name and the second is the volume's.
  write("container-name.txt", "velk-box\nvelk-volume\n");
  write("tessaren-session.txt", "session");
  // The numbers are brought into range before they are reported: a total of -4 becomes 0 and 250
  // percent becomes 100.
  write("setup-progress.json",
        R"({"phase":"pull","pull_bytes":10,"pull_total":-4,"pull_percent":250,"message":"Pulling"})");
  const json progress = http().get("/setup-status").json();
  EXPECT_EQ(progress["container_name"], "velk-box");
  EXPECT_EQ(progress["volume_name"], "velk-volume");
  EXPECT_EQ(progress["token_exists"], true);
  EXPECT_EQ(progress["setup_phase"], "pull");
  EXPECT_EQ(progress["pull_bytes"], 10);
  EXPECT_EQ(progress["pull_total"], 0);
  EXPECT_EQ(progress["pull_percent"], 100);
  // The machine was last set to unregistered, which has a message of its own, so this shows that
  // the progress file's message takes its place.
  EXPECT_EQ(progress["message"], "Pulling");
}

TEST_F(SetupStateRoutes, PanelRoutesEmitAndCallTheSetters) {
  recorder_->add_window("td");
  const struct {
    const char* path;
    std::vector<std::string> events;
    const char* script_part;
    const char* action;
  } cases[] = {
      {"/setup/panel/show", {"setup-panel-show"}, "__tdSetSetupPanel(true)", "emitted setup-panel-show + eval setter"},
      {"/setup/panel/hide", {"setup-panel-hide"}, "__tdSetSetupPanel(false)", "emitted setup-panel-hide + eval setter"},
      {"/setup/panel/show-virgin-reset", {"setup-panel-show", "setup-show-virgin-reset"}, "__tdSetVirginMenu(true), 100",
       "show panel + show virgin (eval+events)"},
      {"/setup/panel/virgin/show", {}, "__tdSetVirginMenu(true)", "eval __tdSetVirginMenu(true)"},
      {"/setup/panel/virgin/hide", {}, "__tdSetVirginMenu(false)", "eval __tdSetVirginMenu(false)"},
  };
  // The recorder keeps its calls for the whole test, so these two counts mark where the current
  // case's events and scripts begin.
  std::size_t emitted_before = 0;
  std::size_t evals_before = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(route_answer(http().post(c.path)), json({{"ok", true}, {"action", c.action}})) << c.path;
    const auto all = events();
    // Comparing the new tail with the full list also catches unwanted events: the two virgin
    // routes must emit none and work through the script alone.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(emitted_before), all.end()), c.events) << c.path;
    emitted_before = all.size();
    const auto evals = recorder_->calls_of("eval");
    ASSERT_EQ(evals.size(), evals_before + 1) << c.path;
    EXPECT_THAT(evals.back().script, HasSubstr(c.script_part)) << c.path;
    evals_before = evals.size();
  }
}

TEST_F(SetupStateRoutes, PanelRoutesWithoutAMainWindowStillAnswer) {
  EXPECT_EQ(http().post("/setup/panel/show").json()["ok"], true);
  EXPECT_TRUE(recorder_->calls_of("eval").empty());
  EXPECT_EQ(events(), std::vector<std::string>{"setup-panel-show"});
}

TEST_F(SetupStateRoutes, VirginOptions) {
  // Setting the options passes on just what the caller sent, without filling in defaults.
  const json set = route_answer(http().post("/setup/panel/set-virgin-options", R"({"velk_token":true})"));
  EXPECT_EQ(set, json({{"ok", true}, {"options", {{"velk_token", true}}}}));
  EXPECT_EQ(emitted("setup-set-virgin-options").at(0).payload, json({{"velk_token", true}}));

  recorder_->add_window("td");
  const json run = http().post("/setup/panel/run-virgin-reset?confirm=1", R"({"options":{"velk_token":true,"extra":false}})").json();
  EXPECT_EQ(run["ok"], true);
  const json trigger = read_json("setup-trigger-backend.json");
  EXPECT_EQ(trigger["action"], "virgin_reset");
  // The caller's options are laid over eight defaults, so velk_token takes the sent value, the
  // additional "extra" is kept, and the rest are filled in, which makes nine.
  EXPECT_EQ(trigger["options"], json({{"confirmed_destructive", true},
                                      {"container", true},
                                      {"volume", true},
                                      {"install_state", true},
                                      {"webview_storage", true},
                                      {"reset_vscode_display", true},
                                      {"velk_token", true},
                                      {"claude_token", false},
                                      {"extra", false}}));
  // Unlike the step route, a reset is queued in the backend's trigger file alone.
  EXPECT_FALSE(exists("setup-trigger.json"));
  EXPECT_EQ(emitted("setup-set-virgin-options").back().payload, trigger["options"]);
  EXPECT_THAT(recorder_->calls_of("eval").back().script, HasSubstr("__tdSetVirginMenu(true), 150"));

  // No body: exactly the eight defaults.
  http().post("/setup/panel/run-virgin-reset?confirm=1");
  // The earlier request left nine options in this file, so eight also shows that the file was
  // written afresh and that nothing carried over from that request.
  EXPECT_EQ(read_json("setup-trigger-backend.json")["options"].size(), 8u);
}

TEST_F(SetupStateRoutes, WipeKeepAuth) {
  // Files that are already absent are reported as skipped, in a fixed order, so a wipe of an empty
  // folder still succeeds.
  const json fresh = http().post("/setup/panel/wipe-keep-auth?confirm=1").json();
  EXPECT_EQ(fresh["log"], json({"skip install-steps.json (not present)", "skip setup-state.txt (not present)",
                                "skip container-name.txt (not present)"}));
  EXPECT_EQ(fresh["container_was"], "<NO_CONTAINER_BOUND>");

  // setup-state.txt is left out on purpose, so that one request shows deleted and skipped files
  // side by side.
  write("install-steps.json", "{}");
  write("container-name.txt", "velk-box\n");
  write("tessaren-session.txt", "s");
  const json wiped = http().post("/setup/panel/wipe-keep-auth?confirm=1").json();
  EXPECT_EQ(wiped["log"], json({"deleted install-steps.json", "skip setup-state.txt (not present)",
                                "deleted container-name.txt"}));
  EXPECT_EQ(wiped["container_was"], "velk-box");
  // The session file was there and has to survive the wipe, which the last check confirms on disk.
  // No Claude credentials were written, so that field is false.
  EXPECT_EQ(wiped["session_token_kept"], true);
  EXPECT_EQ(wiped["claude_creds_kept"], false);
  EXPECT_TRUE(exists("tessaren-session.txt"));
}

}  // namespace
}  // namespace td::setup

namespace td::setup {
namespace {

// The page-evaluation route as the countdown meets it: the main page answers in one context.
struct FakePageEval {
  // The state is static because the handler is installed as a plain function and has no object to
  // keep it in. It is shared by the whole run, so the fixture resets it for each test, and the
  // mutex covers requests handled on another thread.
  static inline std::mutex mutex;
  static inline std::vector<json> bodies;
  static inline std::optional<std::uint64_t> main_context;
  static inline std::string overlay_answer;
  // No context answers at all, as where no debugging protocol stands behind the route.
  static inline bool no_context = false;

  static boost::asio::awaitable<control::DispatchResult> handle(control::RouteCall& call) {
    auto body = co_await call.json_body();
    if (!body) co_return std::unexpected(body.error());
    // The lock is taken after the body has been awaited, so it is not held across a suspension.
    std::lock_guard lock(mutex);
    // Recorded before an answer is chosen, so the tests can count the probes that got no context
    // as well.
    bodies.push_back(*body);
    const std::string js = body->value("js", "");
    if (no_context) co_return control::ok_json({{"ok", false}, {"error", "no such context"}});
    // A script that mentions 'td-main' is a probe asking whether the context is the main page. A
    // body without a contextIndex reads as 99, which matches none of the contexts used here.
    if (js.find("'td-main'") != std::string::npos) {
      const bool main = main_context && body->value("contextIndex", 99u) == *main_context;
      co_return control::ok_json({{"ok", true}, {"value", main ? "td-main" : "other"}});
    }
    // Anything else is the overlay script. The evaluation itself reports ok, so a refusal by the
    // page shows in the value alone.
    co_return control::ok_json({{"ok", true}, {"value", overlay_answer}});
  }
};

class SetupCountdown : public SetupStateRoutes {
 protected:
  SetupCountdown() : ports_before_(base::get_runtime_ports()) {
    // Replaces the handler in the shared route table, and the destructor puts the table's own
    // answer back by installing a null handler.
    const auto installed = control::install_route_handler(control::keys::kPostIframeEval, &FakePageEval::handle);
    EXPECT_TRUE(installed.has_value());
    base::PortConfig ports = ports_before_;
    // The countdown reaches the evaluation route through the runtime control port, so that port
    // has to be the harness's for the request to arrive at the fake handler.
    ports.control = http().port();
    base::set_runtime_ports(ports);
    std::lock_guard lock(FakePageEval::mutex);
    FakePageEval::bodies.clear();
    FakePageEval::main_context.reset();
    FakePageEval::overlay_answer = "countdown-started";
    FakePageEval::no_context = false;
  }
  ~SetupCountdown() override {
    base::set_runtime_ports(ports_before_);
    // Back to the table's own answer for the rest of the run.
    (void)control::install_route_handler(control::keys::kPostIframeEval, nullptr);
  }

  std::vector<json> bodies() const {
    std::lock_guard lock(FakePageEval::mutex);
    return FakePageEval::bodies;
  }

  base::PortConfig ports_before_;
};

TEST_F(SetupCountdown, DefaultsGoToContextTwoWhenNoFrameIsTheMainPage) {
  const json answer = route_answer(http().post("/setup/countdown"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["seconds"], 5);
  EXPECT_EQ(answer["message"], "Starting setup...");
  const auto sent = bodies();
  // Contexts 0 to 7 are asked in order. None of them answers "td-main", so the overlay goes to
  // context 2, which makes nine requests.
  ASSERT_EQ(sent.size(), 9u);  // eight probes, then the overlay
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(sent[i]["contextIndex"], i);
  EXPECT_EQ(sent[8]["contextIndex"], 2);
  // The seconds and the message are passed as one encoded argument at the end of the script, not
  // pasted into its code.
  EXPECT_THAT(sent[8]["js"].get<std::string>(),
              ::testing::EndsWith("(" + shell::script_literal({{"seconds", 5}, {"message", "Starting setup..."}}) + ")"));
  EXPECT_THAT(log_text(), HasSubstr("[control] Countdown 5s: Starting setup..."));
}

TEST_F(SetupCountdown, MessageStaysTextInTheChosenFrame) {
  FakePageEval::main_context = 3;
  // The text holds a quote, a script call and markup, so it would run or render if it were joined
  // into the script or set as HTML.
  const std::string message = "Go\"; alert(1); //<img src=x onerror=alert(2)>";
  const json answer =
      route_answer(http().post("/setup/countdown", json({{"seconds", 3}, {"message", message}}).dump()));
  EXPECT_EQ(answer["ok"], true);
  const auto sent = bodies();
  // Probing stops at the first match: contexts 0, 1, 2 and 3 are asked, and the overlay is the
  // fifth request.
  ASSERT_EQ(sent.size(), 5u);  // probes 0 to 3, then the overlay
  EXPECT_EQ(sent[4]["contextIndex"], 3);
  const std::string script = sent[4]["js"];
  EXPECT_THAT(script, ::testing::EndsWith("(" + shell::script_literal({{"seconds", 3}, {"message", message}}) + ")"));
  EXPECT_THAT(script, HasSubstr("text.textContent = msg"));
  EXPECT_THAT(script, ::testing::Not(HasSubstr("innerHTML")));
}

TEST_F(SetupCountdown, WithoutAnyContextTheOverlayGoesOverTheHandedFrameBus) {
  FakePageEval::no_context = true;
  const json answer = route_answer(http().post("/setup/countdown", json({{"seconds", 2}, {"message", "Now"}}).dump()));
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["seconds"], 2);
  EXPECT_EQ(bodies().size(), 8u);  // the probes only: nothing more goes to the route
  const auto sent = page_.scripts();
  // The frame bus is asked for the address first so that the shell frame can be picked by its
  // host, and the overlay then goes to that frame's context.
  ASSERT_EQ(sent.size(), 2u);  // the frames' addresses, then the overlay in the shell frame
  EXPECT_EQ(sent[0], "location.href");
  EXPECT_THAT(sent[1], ::testing::EndsWith("(" + shell::script_literal({{"seconds", 2}, {"message", "Now"}}) + ")"));

  // A page that does not take it says so, with the frame bus's answer.
  page_.set_overlay("nope");
  const json refused = route_answer(http().post("/setup/countdown"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "countdown injection failed");
  EXPECT_EQ(refused["detail"], "nope");
}

TEST_F(SetupCountdown, FailedInjectionIsReported) {
  // The page's answer is repeated as the detail but cut to its first 200 characters, so the 300
  // sent here come back shortened.
  FakePageEval::overlay_answer = std::string(300, 'z');
  // The string "9" is not accepted as a number, so the default of 5 seconds is used.
  const json answer = route_answer(http().post("/setup/countdown", R"({"seconds":"9"})"));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "countdown injection failed");
  EXPECT_EQ(answer["detail"].get<std::string>().size(), 200u);
  EXPECT_EQ(bodies().back()["js"].get<std::string>().find("\"seconds\":5") != std::string::npos, true);
}

}  // namespace
}  // namespace td::setup

namespace td::setup {
namespace {

class WslconfigConsent : public SetupStateRoutes {
 protected:
  // LOCALAPPDATA is moved under the test's folder, so what the consent code keeps there does not
  // mix with the user's own files.
  WslconfigConsent() : local_("LOCALAPPDATA", (root_ / "local").string()) {
    install_wslconfig_consent_routes();
    // The open question and its answer are kept outside the fixture, so both are reset here. The
    // destructor clears the question again so that a test which opened one does not leave it open.
    cloud::wslconfig_asking() = false;
    cloud::wslconfig_answer_value() = 0;
  }
  ~WslconfigConsent() override { cloud::wslconfig_asking() = false; }
  td::test::ScopedEnv local_;
};

TEST_F(WslconfigConsent, ReportsAndRecordsWithoutASettingsFile) {
  const json state = http().get("/setup/wslconfig-consent").json();
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["signinReachable"], true);  // not behind NAT: nothing to probe
  EXPECT_EQ(state["asking"], false);
  EXPECT_EQ(state["networkingMode"], nullptr);
  EXPECT_EQ(state["workspaceOnNat"], false);

  // Consent has to be a real boolean: a string, an empty body, an array and the number 1 are all
  // refused, so none of them can be taken for a yes.
  for (const char* body : {R"({"allow":"true"})", "", "[true]", R"({"allow":1})"}) {
    EXPECT_EQ(route_answer(http().post("/setup/wslconfig-consent", body)),
              json({{"ok", false}, {"error", R"(body must be {"allow": true|false})"}}))
        << body;
  }

  // There is no settings file, so nothing is written and "wrote" is false. The refusal is still
  // remembered, as the next check shows.
  json declined = route_answer(http().post("/setup/wslconfig-consent", R"({"allow":false})"));
  EXPECT_EQ(declined, json({{"ok", true}, {"allow", false}, {"was_asking", false}, {"wrote", false},
                            {"_hints", {{"next", ""}}}}));
  EXPECT_TRUE(cloud::wslconfig_mirrored_kept_off());

  // A later yes lifts the remembered refusal, again without writing a file, and the log line
  // records wrote=false.
  const json allowed = route_answer(http().post("/setup/wslconfig-consent", R"({"allow":true})"));
  EXPECT_EQ(allowed["wrote"], false);
  EXPECT_FALSE(cloud::wslconfig_mirrored_kept_off());
  EXPECT_THAT(log_text(), HasSubstr("[wslconfig] mirrored networking turned back on by the user (wrote=false)"));
}

TEST_F(WslconfigConsent, AnOpenQuestionTakesTheAnswerAndNothingElse) {
  // With a question open, the route stores the answer as 1 for whoever asked and goes no further.
  // It neither writes the settings nor logs that networking was turned back on, since acting on
  // the answer is left to the asker.
  cloud::wslconfig_asking() = true;
  const json answer = route_answer(http().post("/setup/wslconfig-consent", R"({"allow":true})"));
  EXPECT_EQ(answer["was_asking"], true);
  EXPECT_EQ(answer["wrote"], false);
  EXPECT_EQ(cloud::wslconfig_answer_value().load(), 1);
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("turned back on")));
}

}  // namespace
}  // namespace td::setup
