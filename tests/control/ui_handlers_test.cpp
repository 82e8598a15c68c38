// The UI handlers over real HTTP: toasts, the permission prompts a fresh page is given again, the
// window routes, the dock wire with a page that answers or does not, the fixed capture answers,
// and the test API behind its switch.

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/dirs.h"
#include "base/permission_mirror.h"
#include "base/sha256.h"
#include "control/capture_routes.h"
#include "control/dispatch_harness.h"
#include "control/dock_wire.h"
#include "control/reply_waiters.h"
#include "control/request_readers.h"
#include "control/test_api.h"
#include "control/ui_command_bus.h"
#include "core/diagnostics/diagnostics.h"
#include "support/own_process.h"
#include "support/test_telemetry.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"

namespace td::control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class UiHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ui_command_bus_routes();
    install_window_routes();
    // The program's own wire, to the recording shell's page.
    static const DockWire wire;
    static const DockRoutes routes{.wire = wire, .telemetry = td::test::test_telemetry()};
    install_dock_routes(routes);
    install_capture_routes();
    install_test_routes();
  }
  void TearDown() override {
    if (page_.joinable()) page_.join();
    base::permission_mirror_take_all();
  }

  std::vector<shell::RecordingAppShell::Call> emits_of(std::string_view event) const {
    std::vector<shell::RecordingAppShell::Call> out;
    for (auto& call : shell_->calls()) {
      if ((call.kind == "emit" || call.kind == "emit_to") && call.event == event) out.push_back(call);
    }
    return out;
  }

  // The main page's dock: answers `count` dock commands with `answer(payload)`.
  void dock_page(int count, std::function<json(const json&)> answer) {
    const std::size_t from = emits_of("dock-command").size();
    page_ = std::thread([this, count, answer = std::move(answer), from] {
      int answered = 0;
      std::size_t next = from;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (answered < count && std::chrono::steady_clock::now() < deadline) {
        const auto commands = emits_of("dock-command");
        for (; next < commands.size(); ++next) {
          const json& payload = commands[next].payload;
          harness_.post("/dock/result", json{{"requestId", payload["requestId"]}, {"result", answer(payload)}}.dump());
          ++answered;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  std::shared_ptr<shell::RecordingAppShell> shell_ = [] {
    auto shell = std::make_shared<shell::RecordingAppShell>();
    shell->add_window("td");
    return shell;
  }();
  test::DispatchHarness harness_{shell_};
  std::thread page_;
  // A configuration folder of its own: the bench routes' first-use marks land there.
  testing_support::TempDir config_root_;
  td::test::ScopedEnv appdata_{"APPDATA", config_root_.path().string()};
  std::filesystem::path config() const { return config_root_.path() / "tessaren-desktop"; }
};

TEST_F(UiHandlers, ToastsCarryAllSevenMembersWithTheirDefaults) {
  struct Case {
    std::string body;
    json emitted;  // the td-toast payload; null: nothing is emitted and the answer is 400
  };
  const json defaults{{"detail", nullptr}, {"duration", 5000},         {"groupId", nullptr}, {"message", "hi"},
                      {"originIdentity", nullptr}, {"type", "info"}, {"vbId", ""}};
  auto with = [&](json changes) {
    json out = defaults;
    out.update(changes);
    return out;
  };
  const std::vector<Case> cases{
      {R"({"message": "  hi  ", "type": "Warning"})", defaults},
      {R"({"message": "hi", "type": "warning", "duration": 0})", with({{"type", "warning"}, {"duration", 0}})},
      {R"({"message": "hi", "duration": -1})", defaults},
      {R"({"message": "hi", "duration": 2.5})", defaults},
      {R"({"message": "hi", "duration": "3000"})", defaults},
      {R"({"message": "hi", "groupId": "g", "detail": "d", "id": "vb-9", "originIdentity": {"who": 1}})",
       with({{"groupId", "g"}, {"detail", "d"}, {"vbId", "vb-9"}, {"originIdentity", {{"who", 1}}}})},
      {R"({"message": "hi", "groupId": 3, "detail": false, "id": 7})", defaults},
      {R"({"message": " \t "})", nullptr},
      {R"({"type": "error"})", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t before = emits_of("td-toast").size();
    auto reply = harness_.post("/ui/toast", c.body);
    const auto toasts = emits_of("td-toast");
    if (c.emitted.is_null()) {
      EXPECT_EQ(reply.status, 400);
      json answer = reply.json();
      answer.erase("_safety");
      EXPECT_EQ(answer, (json{{"error", "missing 'message'"}, {"ok", false}}));
      EXPECT_EQ(toasts.size(), before);
      continue;
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["ok"], true);
    EXPECT_EQ(reply.json()["shown"], true);
    EXPECT_TRUE(reply.json()["_hints"]["note"].get<std::string>().starts_with("Toast emitted to the TD UI"));
    ASSERT_EQ(toasts.size(), before + 1);
    EXPECT_EQ(toasts.back().payload, c.emitted);
  }
  EXPECT_TRUE(test::wait_for_log("[control] /ui/toast [info] hi"));
}

TEST_F(UiHandlers, ToastAcknowledgementsNeedAnId) {
  EXPECT_EQ(harness_.post("/ui/toast-ack", R"({"ack": "clicked"})").json(),
            (json{{"error", "missing 'id'"}, {"ok", false}}));
  EXPECT_TRUE(emits_of("td-toast-ack").empty());
  EXPECT_EQ(harness_.post("/ui/toast-ack", R"({"id": "vb-1", "ackedOn": 5})").json(),
            (json{{"acked", true}, {"ok", true}}));
  const auto acks = emits_of("td-toast-ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].payload,
            (json{{"ack", "clicked"}, {"ackedOn", ""}, {"action", ""}, {"id", "vb-1"}, {"origin", ""}}));
  // The log shows what the caller sent, not the defaults.
  EXPECT_TRUE(test::wait_for_log("[control] /ui/toast-ack \"vb-1\" null on 5"));
}

TEST_F(UiHandlers, AFreshPageIsGivenThePermissionPromptsRaisedBeforeIt) {
  base::permission_mirror_insert("a", {{"id", "req-a"}}, nullptr);
  base::permission_mirror_insert("b", {{"id", "req-b"}}, nullptr);
  struct Step {
    std::string body;
    std::size_t re_emitted;
  };
  const std::vector<Step> steps{{R"({"actions": [], "bootId": "boot-1"})", 2},
                                {R"({"actions": [], "bootId": "boot-1"})", 0},
                                {R"({"actions": []})", 0},
                                {R"({"actions": [], "bootId": ""})", 0},
                                {R"({"actions": [], "bootId": "boot-2"})", 2}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    const std::size_t before = emits_of("permission-request").size();
    harness_.post("/ui/_sync", step.body);
    const auto emitted = emits_of("permission-request");
    ASSERT_EQ(emitted.size() - before, step.re_emitted);
    if (step.re_emitted) {
      EXPECT_EQ(emitted[before].payload, (json{{"id", "req-a"}}));
      EXPECT_EQ(emitted[before + 1].payload, (json{{"id", "req-b"}}));
    }
  }
  EXPECT_TRUE(test::wait_for_log("[permission] re-emitted 2 pending mirror(s) to fresh frontend (bootId changed)"));
  // A fresh page with nothing pending is said all the same.
  base::permission_mirror_remove("a");
  base::permission_mirror_remove("b");
  harness_.post("/ui/_sync", R"({"actions": [], "bootId": "boot-3"})");
  EXPECT_TRUE(test::wait_for_log("[permission] re-emitted 0 pending mirror(s) to fresh frontend (bootId changed)"));
}

TEST(BootIdReader, ANewTextIdIsTakenOnce) {
  std::string stored;
  const json first = "b1", empty = "", number = 3;
  EXPECT_TRUE(readers::take_new_boot_id(stored, &first));
  EXPECT_EQ(stored, "b1");
  EXPECT_FALSE(readers::take_new_boot_id(stored, &first));
  EXPECT_FALSE(readers::take_new_boot_id(stored, &empty));
  EXPECT_FALSE(readers::take_new_boot_id(stored, &number));
  EXPECT_FALSE(readers::take_new_boot_id(stored, nullptr));
  EXPECT_EQ(stored, "b1");
}

TEST_F(UiHandlers, WindowRoutes) {
  EXPECT_EQ(harness_.post("/window/show").json()["ok"], true);
  EXPECT_EQ(emits_of("td-show-main").size(), 1u);

  json front = harness_.post("/window/foreground").json();
  EXPECT_EQ(front["ok"], true);
  EXPECT_EQ(front["foregrounded"], true);
  EXPECT_EQ(shell_->calls_of("focus").size(), 1u);
  EXPECT_EQ(front["_hints"]["related"], (json{"/claude/start-auth", "/setup/run-step"}));

  for (std::string label : {"settings-window", "ports-window", "api-explorer", "td-console", "profile-window", "tbw-console"}) {
    EXPECT_EQ(harness_.post("/window/close", json{{"label", label}}.dump()).json(),
              (json{{"label", label}, {"ok", true}, {"requested", true}}));
  }
  EXPECT_EQ(emits_of("tbw-close").size(), 6u);
  for (std::string body : {R"({"label": "td"})", "{}", "not json"}) {
    EXPECT_EQ(harness_.post("/window/close", body).json(),
              (json{{"error",
                     "label must be one of [\"settings-window\", \"ports-window\", \"api-explorer\", \"td-console\", "
                     "\"profile-window\"]"},
                    {"ok", false}}))
        << body;
  }
  EXPECT_EQ(emits_of("tbw-close").size(), 6u);
}

TEST(WindowForeground, WithoutAMainWindowItIsNotFound) {
  auto shell = std::make_shared<shell::RecordingAppShell>();
  shell->add_window("settings-window");
  install_window_routes();
  test::DispatchHarness harness(shell);
  json front = harness.post("/window/foreground").json();
  EXPECT_EQ(front["ok"], false);
  EXPECT_EQ(front["foregrounded"], false);
  EXPECT_TRUE(shell->calls_of("focus").empty());
}

TEST_F(UiHandlers, ALaunchWithoutAnAppNeverReachesThePage) {
  for (std::string body : {"{}", R"({"id": ""})", R"({"id": 5})", "not json"}) {
    json answer = harness_.post("/dock/launch", body).json();
    EXPECT_EQ(answer["error"], "missing 'id'") << body;
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["_hints"]["note"].get<std::string>().starts_with("Name the app by its dock id"));
    EXPECT_EQ(answer["_hints"]["example"], (json{{"id", "nb"}, {"relaunch", true}, {"timeoutSec", 240}}));
  }
  json close = harness_.post("/dock/close", "{}").json();
  EXPECT_EQ(close, (json{{"_hints", {{"example", {{"id", "nb"}}}}}, {"error", "missing 'id'"}, {"ok", false}}));
  for (std::string body : {"{}", R"({"id": ""})", R"({"id": 3})"}) {
    EXPECT_EQ(harness_.post("/widgets/open", body).json(),
              (json{{"_hints", {{"related", {"/widgets"}}}}, {"error", "missing 'id'"}, {"ok", false}}))
        << body;
  }
  EXPECT_TRUE(emits_of("dock-command").empty());
}

TEST_F(UiHandlers, EachRouteSendsItsCommandToTheMainPage) {
  struct Case {
    std::string method, path, body;
    std::string action;
    json args;
    json example = nullptr;  // the answer's `_hints.example`, where the row names one
  };
  const std::vector<Case> cases{
      {"GET", "/dock/apps", "", "list", json::object()},
      {"POST", "/dock/launch", R"({"app": "nb", "timeoutSec": 0, "relaunch": 0})", "launch",
       {{"id", "nb"}, {"relaunch", true}, {"timeoutSec", 5}}},
      {"POST", "/dock/launch", R"({"id": "kicad", "timeoutSec": 5000, "relaunch": false})", "launch",
       {{"id", "kicad"}, {"relaunch", false}, {"timeoutSec", 900}}},
      {"POST", "/dock/launch", R"({"id": "kicad", "timeoutSec": "60"})", "launch",
       {{"id", "kicad"}, {"relaunch", true}, {"timeoutSec", 240}}},
      {"POST", "/dock/close", R"({"app": "nb"})", "close", {{"id", "nb"}}},
      {"POST", "/dock/refresh", R"({"full": "yes"})", "refresh", {{"full", false}}},
      {"POST", "/dock/reset", "", "reset", json::object()},
      {"GET", "/widgets", "", "widgets", {{"op", "list"}}},
      {"GET", "/widgets/status", "", "widgets", {{"op", "status"}}},
      {"POST", "/widgets/open", R"({"id": "w1", "extra": 1})", "widgets", {{"id", "w1"}, {"op", "open"}}},
      {"POST", "/widgets/close", R"({"id": "w1"})", "widgets", {{"id", "w1"}, {"op", "close"}}},
      {"POST", "/widgets/close", "{}", "widgets", {{"id", ""}, {"op", "close"}}},
      {"POST", "/widgets/navigate", "", "widgets", {{"id", ""}, {"op", "navigate"}, {"url", ""}}},
      {"POST", "/widgets/card", R"({"open": null})", "widgets",
       {{"id", ""}, {"op", "card"}, {"open", true}, {"pinned", true}}},
      {"POST", "/widgets/navigate", R"({"id": "w1", "url": "http://x/"})", "widgets",
       {{"id", "w1"}, {"op", "navigate"}, {"url", "http://x/"}}},
      {"POST", "/widgets/card", R"({"id": "w1", "pinned": false, "open": 0})", "widgets",
       {{"id", "w1"}, {"op", "card"}, {"open", true}, {"pinned", false}}},
      {"POST", "/widgets/menu", R"({"open": false})", "widgets", {{"op", "menu"}, {"open", false}}},
      {"POST", "/widgets/order", R"({"order": ["a", "b"], "id": "x"})", "widgets",
       {{"id", "x"}, {"op", "order"}, {"order", {"a", "b"}}}},
      {"POST", "/widgets/order", R"({"to": "left"})", "widgets", {{"op", "order"}, {"to", "left"}}},
      {"POST", "/widgets/order", R"({"id": "a", "to": 2})", "widgets", {{"id", "a"}, {"op", "order"}, {"to", 2}}},
      {"POST", "/widgets/refresh", "", "widgets", {{"op", "refresh"}}},
      {"GET", "/workspaces/benches", "", "workspaces", {{"op", "list"}, {"refresh", false}}},
      {"POST", "/workspaces/refresh", "", "workspaces", {{"op", "list"}, {"refresh", true}}},
      {"GET", "/workspaces/status", "", "workspaces", {{"op", "status"}}},
      {"POST", "/workspaces/apply", R"({"identity": "o/r#tessaren/workspace.json", "op": "x"})", "workspaces",
       {{"identity", "o/r#tessaren/workspace.json"}, {"op", "apply"}}},
      {"POST", "/workspaces/unload", R"({"identity": "o/r"})", "workspaces", {{"identity", "o/r"}, {"op", "unload"}}},
      {"POST", "/workspaces/save", R"({"dir": "/p"})", "workspaces", {{"dir", "/p"}, {"op", "save"}},
       {{"dir", "/home/velk/project/my-board"}, {"out", "tessaren/workspace.json"}, {"project", "owner/slug"}}},
      {"POST", "/workspaces/offer", R"({"action": "dismiss"})", "workspaces", {{"action", "dismiss"}, {"op", "offer"}}},
      {"POST", "/workspaces/menu", "{}", "workspaces", {{"op", "menu"}, {"open", true}}},
      {"POST", "/workspaces/reset", "", "workspaces", {{"op", "reset"}}},
      {"POST", "/workspaces/demo", "", "workspaces", {{"op", "demo"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    dock_page(1, [](const json& payload) { return json{{"echo", payload["args"]}, {"ok", true}}; });
    json answer = c.method == "GET" ? harness_.get(c.path).json() : harness_.post(c.path, c.body).json();
    page_.join();
    const auto sent = emits_of("dock-command").back();
    EXPECT_EQ(sent.kind, "emit_to");
    EXPECT_EQ(sent.label, "td");
    EXPECT_EQ(sent.payload["action"], c.action);
    EXPECT_EQ(sent.payload["args"], c.args);
    EXPECT_TRUE(sent.payload["requestId"].get<std::string>().starts_with("dock-" + c.action + "-"));
    EXPECT_EQ(answer["echo"], c.args);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_TRUE(answer["_hints"]["related"].is_array()) << answer.dump();
    if (!c.example.is_null()) EXPECT_EQ(answer["_hints"]["example"], c.example);
  }
}

// The first apply of a bench that is not a dry run marks the installation's first opened project,
// once; a dry run and an unload mark nothing.
TEST_F(UiHandlers, OnlyARealApplyMarksTheFirstOpenedProject) {
  const auto marker = config() / "telemetry-first-use-opened_project.txt";
  struct Step {
    std::string path, body;
    bool marked;
  };
  for (const Step& step : {Step{"/workspaces/apply", R"({"identity": "o/r", "dryRun": true})", false},
                           Step{"/workspaces/unload", R"({"identity": "o/r"})", false},
                           Step{"/workspaces/apply", R"({"identity": "o/r", "dryRun": "true"})", true}}) {
    SCOPED_TRACE(step.path + " " + step.body);
    dock_page(1, [](const json&) { return json{{"ok", true}}; });
    EXPECT_EQ(harness_.post(step.path, step.body).json()["ok"], true);
    page_.join();
    EXPECT_EQ(std::filesystem::exists(marker), step.marked);
  }
  const auto first = td::test::slurp(marker);
  dock_page(1, [](const json&) { return json{{"ok", true}}; });
  harness_.post("/workspaces/apply", R"({"identity": "o/r"})");
  page_.join();
  EXPECT_EQ(td::test::slurp(marker), first) << "marked once";
}

TEST_F(UiHandlers, ThePagesResultIsAnsweredWithAdviceOrUnchanged) {
  dock_page(1, [](const json&) { return json{{"_hints", "the page's"}, {"ok", false}, {"reason", "exit 2"}}; });
  json failed = harness_.post("/dock/launch", R"({"id": "kicad"})").json();
  page_.join();
  EXPECT_TRUE(failed["_hints"]["note"].get<std::string>().starts_with("The launch failed;"));
  EXPECT_EQ(failed["_hints"]["relaunch_default"], true);
  EXPECT_EQ(failed["reason"], "exit 2");

  dock_page(1, [](const json&) { return json::array({1, 2}); });
  EXPECT_EQ(harness_.get("/dock/apps").json(), json::array({1, 2}));
  page_.join();

  dock_page(1, [](const json&) { return json{{"ok", true}}; });
  json status = harness_.get("/widgets/status").json();
  page_.join();
  EXPECT_EQ(status["_hints"], (json{{"related", {"/widgets", "/widgets/open"}}}));
}

TEST_F(UiHandlers, ConcurrentCommandsEachGetTheirOwnResult) {
  constexpr int kCommands = 50;
  dock_page(kCommands, [](const json& payload) { return json{{"id", payload["args"]["id"]}, {"ok", true}}; });
  std::vector<std::future<json>> answers;
  for (int i = 0; i < kCommands; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return harness_.post("/dock/launch", json{{"id", "app-" + std::to_string(i)}}.dump()).json();
    }));
  }
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(answers[i].get()["id"], "app-" + std::to_string(i));
  page_.join();
}

TEST_F(UiHandlers, ACommandThePageDoesNotAnswerTimesOutAndALateResultIsNotDelivered) {
  json answer = test::run_sync(dock_command(shell_, "list", json::object(), 1s));
  const auto sent = emits_of("dock-command").back();
  EXPECT_EQ(answer, (json{{"error", "the dock did not report back within 1s"},
                          {"ok", false},
                          {"pending", true},
                          {"requestId", sent.payload["requestId"]}}));
  EXPECT_EQ(harness_.post("/dock/result", json{{"requestId", sent.payload["requestId"]}, {"result", 1}}.dump()).json(),
            (json{{"delivered", false}, {"ok", true}}));
  EXPECT_EQ(harness_.post("/dock/result", R"({"requestId": "dock-list-999999"})").json(),
            (json{{"delivered", false}, {"ok", true}}));
  EXPECT_EQ(harness_.post("/dock/result", "not json").json(), (json{{"delivered", false}, {"ok", true}}));
}

// One counter numbers every action's commands, from 0 in a fresh process; a result posted without
// `result` delivers an empty object.
TEST_F(UiHandlers, RequestIdsCountFromZeroAcrossActions) {
  if (!td::test::own_process()) return;
  std::vector<std::string> ids;
  auto page = std::thread([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ids.size() < 3 && std::chrono::steady_clock::now() < deadline) {
      const auto commands = emits_of("dock-command");
      for (std::size_t i = ids.size(); i < commands.size(); ++i) {
        ids.push_back(commands[i].payload["requestId"]);
        harness_.post("/dock/result", json{{"requestId", ids.back()}}.dump());
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  json first = harness_.get("/dock/apps").json();
  harness_.get("/dock/apps");
  harness_.post("/dock/reset", "");
  page.join();
  EXPECT_EQ(ids, (std::vector<std::string>{"dock-list-0", "dock-list-1", "dock-reset-2"}));
  EXPECT_EQ(first.size(), 1u) << first.dump();
  EXPECT_TRUE(first["_hints"].is_object());
}

TEST(ReplyWaiters, ASecondWaiterUnderOneIdReplacesTheFirst) {
  ReplyWaiters waiters;
  auto first_ticket = waiters.open("x");
  auto first = std::async(std::launch::async,
                          [&] { return test::run_sync(waiters.wait(std::move(first_ticket), 10s)); });
  auto second_ticket = waiters.open("x");
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get().has_value());
  // The first wait's end leaves the second waiter in place; a reply before its wait is kept for it.
  EXPECT_TRUE(waiters.waiting("x"));
  EXPECT_TRUE(waiters.deliver("x", 7));
  EXPECT_EQ(test::run_sync(waiters.wait(std::move(second_ticket), 0ms)), json(7));
  EXPECT_FALSE(waiters.waiting("x"));
  EXPECT_FALSE(waiters.deliver("x", 8));
}

TEST_F(UiHandlers, CaptureAndRecordingAnswers) {
  const json refusal{{"error", "native recording is not available on Linux"}, {"ok", false}};
  struct Case {
    std::string method, path;
    json expected;
  };
  const std::vector<Case> cases{
      {"POST", "/recording/native/start", refusal},
      {"POST", "/recording/native/stop", refusal},
      {"POST", "/recording/native/reset", refusal},
      {"GET", "/recording/native/capabilities", refusal},
      {"GET", "/recording/native/sources", refusal},
      {"GET", "/recording/native/status", {{"ok", true}, {"recording", false}}},
      {"GET", "/capture/availability",
       {{"_hint", "Native recording is not available on Linux, so there is no capture-pipeline contention."},
        {"ok", true},
        {"recommended", "any"},
        {"recording", {{"active", false}}}}},
  };
  for (const auto& c : cases) {
    auto reply = c.method == "GET" ? harness_.get(c.path)
                                   : harness_.post(c.path, R"({"source": "window:Editor", "engine": "x"})");
    EXPECT_EQ(reply.status, 200) << c.path;
    json answer = reply.json();
    answer.erase("_safety");  // the front door's note on routes the user can see
    EXPECT_EQ(answer, c.expected) << c.path;
  }
}

// The viewport is asked for with each page-target hint in order; the first picture wins and
// flashes, an error is remembered and the next hint tried, an empty picture skipped.
TEST_F(UiHandlers, TheViewportTriesEachPageHintInTurn) {
  struct Case {
    std::vector<std::expected<std::string, std::string>> answers;  // for the hints in order
    json expected;
    std::size_t asked;
  };
  using Fail = std::unexpected<std::string>;
  const std::vector<Case> cases{
      {{"iVBOR"}, {{"dataUrl", "data:image/png;base64,iVBOR"}, {"ok", true}}, 1},
      {{Fail("no snapshot"), "", "QUJD"}, {{"dataUrl", "data:image/png;base64,QUJD"}, {"ok", true}}, 3},
      {{Fail("first"), Fail("window snapshot not available yet (no main window)"), "", ""},
       {{"error", "window snapshot not available yet (no main window)"}, {"ok", false}}, 4},
      {{"", "", "", ""}, {{"error", "capture returned no data"}, {"ok", false}}, 4},
  };
  for (const Case& c : cases) {
    auto asked = std::make_shared<std::vector<std::string>>();
    auto flashes = std::make_shared<int>(0);
    auto answers = std::make_shared<std::vector<std::expected<std::string, std::string>>>(c.answers);
    diagnostics::screenshots().install({
        .flash = [flashes](const std::string& target, const std::string&) { *flashes += target == "full"; },
        .window_png_b64 = [asked, answers](std::string hint)
            -> boost::asio::awaitable<std::expected<std::string, std::string>> {
          asked->push_back(hint);
          co_return (*answers)[asked->size() - 1];
        },
    });
    EXPECT_EQ(harness_.get("/capture/viewport").json(), c.expected);
    const std::vector<std::string> hints{"tessaren-app.localhost", "1420", "localhost", ""};
    EXPECT_EQ(*asked, std::vector<std::string>(hints.begin(), hints.begin() + c.asked));
    EXPECT_EQ(*flashes, c.expected["ok"] == true ? 1 : 0);
  }
  diagnostics::screenshots().reset();
}

// POST /screenshot hands out the taker's picture as it is, and a refusal as its answer: the
// stand-in's of this build, or a failed capture's with the path and target it was asked for.
TEST_F(UiHandlers, TheScreenshotAnswersTheTakersPictureOrItsRefusal) {
  json body = harness_.post("/screenshot", R"({"target": "full"})").json();
  body.erase("_safety");
  EXPECT_EQ(body.dump(), R"({"error":"screenshots: not available in this build","ok":false})");

  const std::vector<diagnostics::ScreenshotTaken> takes{
      json{{"ok", true}, {"path", "/shots/full.png"}, {"width", 4}},
      std::unexpected(diagnostics::ScreenshotRefusal{diagnostics::ScreenshotRefusalCode::capture_failed,
                                                     "no main window", json{{"path", "/shots/full.png"}, {"target", "full"}}}),
  };
  const std::vector<std::string> expected{
      R"({"ok":true,"path":"/shots/full.png","width":4})",
      R"({"error":"no main window","ok":false,"path":"/shots/full.png","target":"full"})",
  };
  for (std::size_t i = 0; i < takes.size(); ++i) {
    auto screens = *diagnostics::screenshots().get();
    screens.capture = [take = takes[i]](json asked) -> boost::asio::awaitable<diagnostics::ScreenshotTaken> {
      EXPECT_EQ(asked, (json{{"target", "full"}}));
      co_return take;
    };
    diagnostics::screenshots().install(std::move(screens));
    body = harness_.post("/screenshot", R"({"target": "full"})").json();
    body.erase("_safety");
    EXPECT_EQ(body.dump(), expected[i]);
  }
  diagnostics::screenshots().reset();
}

TEST_F(UiHandlers, TheTestApiIsOffUnlessSwitchedOnExactly) {
  const fs::path store = base::dirs_path_pub("install-steps.json");
  std::ofstream(store) << "{}";
  for (std::string value : {"", "true", "01", " 1"}) {
    testing_support::ScopedEnv env("TD_TEST_API_ENABLED", value);
    for (auto [method, path] : {std::pair{"GET", "/test/help"}, {"POST", "/test/reset-cascade"}, {"GET", "/test/window-tree"}}) {
      auto reply = harness_.send(method, path, method == std::string("POST") ? std::optional<std::string>("{}") : std::nullopt);
      EXPECT_EQ(reply.status, 404) << value << " " << path;
      EXPECT_EQ(reply.json()["error"], "test API disabled: set TD_TEST_API_ENABLED=1 to enable");
    }
  }
  EXPECT_TRUE(fs::exists(store));
  fs::remove(store);
}

TEST_F(UiHandlers, TheTestApiSwitchedOn) {
  testing_support::ScopedEnv env("TD_TEST_API_ENABLED", "1");
  json help = harness_.get("/test/help").json();
  EXPECT_EQ(help["ok"], true);
  ASSERT_EQ(help["endpoints"].size(), 10u);
  EXPECT_EQ(help["endpoints"][0], (json{{"description", "List /test/* endpoints"}, {"method", "GET"}, {"path", "/test/help"}}));
  EXPECT_EQ(help["endpoints"][9]["description"], "Not available on Linux.");

  EXPECT_EQ(harness_.get("/test/window-tree").json(),
            (json{{"error", "window enumeration not implemented on this platform"}, {"ok", false}}));
  EXPECT_EQ(harness_.get("/test/probe-dialogs").json(),
            (json{{"blocking_count", 0}, {"ok", true}, {"total_windows", 0}, {"windows", json::array()}}));
  EXPECT_EQ(harness_.post("/test/focus", "{}").json()["error"],
            "missing 'window' field: pass \"self\" or a title substring");
  EXPECT_EQ(harness_.post("/test/focus", R"({"window": "Self"})").json()["error"],
            "focus-by-substring not implemented on this platform");
  json self = harness_.post("/test/focus", R"({"window": "self"})").json();
  EXPECT_EQ(self["ok"], true);
  EXPECT_EQ(self["focused"]["target"], "self");
  EXPECT_EQ(self["focused"]["title"], "");
  shell_->set_window_title("td", "Tessaren");
  EXPECT_EQ(harness_.post("/test/focus", R"({"window": "self"})").json()["focused"],
            (json{{"hwnd", 0}, {"target", "self"}, {"title", "Tessaren"}}));
  EXPECT_EQ(harness_.post("/test/click-uia", "{}").json(), (json{{"error", "missing 'name' field"}, {"ok", false}}));
  {
    // The UI-automation poll runs as "powershell": here a stand-in on PATH, or none at all.
    testing_support::TempDir bin;
    struct Case {
      const char* name;
      const char* stand_in;  // the stand-in's shell body; null: no powershell
      unsigned status;
      json answer;
    };
    const std::vector<Case> cases = {
        {"no powershell", nullptr, 200,
         json{{"error", "powershell spawn failed: No such file or directory"}, {"ok", false}}},
        {"the button was invoked", "case \"$*\" in *\"\\$name = 'Bob''s Allow'; \"*\"AddSeconds(0)\"*) echo INVOKED;; esac", 200,
         json{{"invoked", "Bob's Allow"}, {"ok", true}}},
        {"no such button", "echo NOT-FOUND; echo denied >&2", 404,
         json{{"error", "button 'Bob's Allow' not found within 0s"}, {"ok", false}, {"stderr", "denied\n"}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove(bin.path() / "powershell");
      if (c.stand_in) {
        std::ofstream(bin.path() / "powershell") << "#!/bin/sh\n" << c.stand_in << "\n";
        fs::permissions(bin.path() / "powershell", fs::perms::owner_all);
      }
      testing_support::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
      const auto reply = harness_.post("/test/click-uia", R"({"name": "Bob's Allow", "timeout_s": 0})");
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.json(), c.answer);
    }
  }

  const fs::path store = base::dirs_path_pub("install-steps.json");
  fs::remove(store);
  json none = harness_.get("/test/install-steps").json();
  EXPECT_EQ(none["raw"], json::object());
  EXPECT_EQ(none["summary"]["total_steps_in_file"], 0);
  std::ofstream(store) << R"({"step-b": {"status": "failed"}, "step-a": {"status": "failed"}, "c": {"status": "Done"}})";
  json steps = harness_.get("/test/setup-steps").json();
  EXPECT_EQ(steps["summary"]["first_failed"], "step-a");
  EXPECT_EQ(steps["summary"]["failed"], 2);
  EXPECT_EQ(steps["summary"]["done"], 0);
  EXPECT_EQ(steps["summary"]["total_steps_in_file"], 3);

  json reset = harness_.post("/test/reset-cascade").json();
  EXPECT_EQ(reset, (json{{"deleted", true}, {"ok", true}, {"path", store.string()}}));
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(harness_.post("/test/reset-cascade").json()["deleted"], false);
  const auto resets = emits_of("setup-reset");
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[1].payload, (json{{"deleted", false}, {"source", "/test/reset-cascade"}}));
}

TEST(TestApi, StepSummaries) {
  struct Case {
    json store;
    json changes;  // over the all-zero summary
  };
  const json zero{{"blocked", 0},     {"current_running", nullptr}, {"done", 0},
                  {"failed", 0},      {"first_blocked", nullptr},   {"first_failed", nullptr},
                  {"rolled_back", 0}, {"running", 0},               {"total_steps_in_file", 0}};
  const std::vector<Case> cases{
      {json::array({1}), json::object()},
      {json::object(), json::object()},
      {{{"b", {{"status", "running"}}}, {"a", {{"status", "running"}}}, {"z", {{"status", "blocked"}}},
        {"y", {{"status", "rolled_back"}}}, {"x", {{"status", "done"}}}, {"w", {{"status", "pending"}}}, {"v", 3}},
       {{"running", 2}, {"current_running", "a"}, {"blocked", 1}, {"first_blocked", "z"}, {"rolled_back", 1},
        {"done", 1}, {"total_steps_in_file", 7}}},
  };
  for (const auto& c : cases) {
    json expected = zero;
    expected.update(c.changes);
    EXPECT_EQ(test_install_steps_summary(c.store), expected) << c.store.dump();
  }
}

TEST(TestApi, LogTails) {
  std::string six_hundred;
  for (int i = 1; i <= 600; ++i) six_hundred += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(log_tail_lines("a\nb\r\nc\n", 500), "a\nb\nc");
  EXPECT_EQ(log_tail_lines("", 500), "");
  const std::string tail = log_tail_lines(six_hundred, 500);
  EXPECT_TRUE(tail.starts_with("line 101\n"));
  EXPECT_TRUE(tail.ends_with("\nline 600"));
}

TEST(TestApi, TheDiagnosticBundle) {
  test::test_dir();
  testing_support::TempDir tmp;
  std::ofstream(base::dirs_path_pub("install-steps.json")) << R"({"a": {"status": "done"}})";
  std::ofstream(base::dirs_path("tessaren-desktop.log")) << "one\ntwo\n";

  const fs::path given = tmp.path() / "deep" / "bundle";
  auto dumped = test::run_sync(test_dump_state(given.string(), base::system_clock()));
  ASSERT_TRUE(dumped) << dumped.error();
  // A folder of its own inside the one given.
  const fs::path out = (*dumped)["output_dir"].get<std::string>();
  EXPECT_EQ(out.parent_path(), given);
  EXPECT_TRUE(out.filename().string().starts_with("td-test-dump-")) << out;
  ASSERT_EQ((*dumped)["files"].size(), 5u);
  EXPECT_EQ((*dumped)["files"][4], (out / "manifest.json").string());
  EXPECT_EQ(test::read_file(out / "install-steps.json"), R"({"a": {"status": "done"}})");
  EXPECT_EQ(test::read_file(out / "td-log-tail.txt"), "one\ntwo");
  EXPECT_NE(test::read_file(out / "tasklist.txt").find("PID"), std::string::npos);
  EXPECT_EQ(json::parse(test::read_file(out / "window-tree.json")),
            (json{{"error", "window enumeration not implemented on this platform"}, {"ok", false}}));
  const json manifest = json::parse(test::read_file(out / "manifest.json"));
  ASSERT_EQ(manifest["files"].size(), 4u);
  std::uint64_t total = 0;
  for (const json& file : manifest["files"]) {
    const std::string bytes = test::read_file(file["path"].get<std::string>());
    EXPECT_EQ(file["size_bytes"], bytes.size());
    EXPECT_EQ(file["sha256"], base::sha256_hex(bytes));
    total += bytes.size();
  }
  EXPECT_EQ(manifest["total_bytes"], total);
  EXPECT_EQ((*dumped)["total_bytes"], total);

  // Without a folder: a new one of its own in the temporary directory, every time.
  testing_support::ScopedEnv temp("TEMP", tmp.path().string());
  auto first = test::run_sync(test_dump_state(std::nullopt, base::system_clock()));
  auto second = test::run_sync(test_dump_state(std::string(), base::system_clock()));
  ASSERT_TRUE(first && second);
  const fs::path a = (*first)["output_dir"].get<std::string>(), b = (*second)["output_dir"].get<std::string>();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), tmp.path());
  EXPECT_TRUE(a.filename().string().starts_with("td-test-dump-"));

  // A folder that cannot be made is an error, and nothing is written.
  std::ofstream(tmp.path() / "file") << "x";
  auto refused = test::run_sync(test_dump_state((tmp.path() / "file" / "sub").string(), base::system_clock()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("mkdir " + (tmp.path() / "file" / "sub").string() + ": ")) << refused.error();
  fs::remove(base::dirs_path_pub("install-steps.json"));
}

// Links planted where a dump is asked to go point at a file of the user's: the dump writes only
// into a folder it made, so the target stays as it was, and no file of the dump is a link.
TEST(TestApi, ADumpNeverWritesThroughALinkPlantedInItsFolder) {
  test::test_dir();
  testing_support::TempDir tmp;
  const fs::path target = tmp.path() / "precious.txt";
  std::ofstream(target) << "keep me";
  const fs::path given = tmp.path() / "out";
  fs::create_directories(given);
  for (const char* name : {"install-steps.json", "td-log-tail.txt", "tasklist.txt", "window-tree.json", "manifest.json"}) {
    fs::create_symlink(target, given / name);
  }
  auto dumped = test::run_sync(test_dump_state(given.string(), base::system_clock()));
  ASSERT_TRUE(dumped) << dumped.error();
  EXPECT_EQ(test::read_file(target), "keep me");
  const fs::path out = (*dumped)["output_dir"].get<std::string>();
  EXPECT_EQ(out.parent_path(), given);
  struct stat info {};
  ASSERT_EQ(::lstat(out.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const json& file : (*dumped)["files"]) {
    ASSERT_EQ(::lstat(file.get<std::string>().c_str(), &info), 0) << file;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  // The temporary folder a dump goes to without one given is shared: a link planted there under
  // a name a dump could pick is left alone too.
  testing_support::ScopedEnv temp("TEMP", given.string());
  auto unnamed = test::run_sync(test_dump_state(std::nullopt, base::system_clock()));
  ASSERT_TRUE(unnamed) << unnamed.error();
  EXPECT_EQ(fs::path((*unnamed)["output_dir"].get<std::string>()).parent_path(), given);
  EXPECT_EQ(test::read_file(target), "keep me");
}

TEST_F(UiHandlers, DeveloperProbes) {
  json caption = harness_.post("/debug/show-auth-caption", "{}").json();
  EXPECT_EQ(caption["shown"], (json{{"center", false}, {"duration_ms", 8000}, {"font_px", 18}, {"pulse", false},
                                    {"red", false}, {"text", "Pressing Enter to authorize for you\u2026"}, {"x", 0},
                                    {"y", 0}}));
  EXPECT_EQ(caption["primary_monitor"], (json{{"SM_CXSCREEN", 0}, {"SM_CYSCREEN", 0}}));
  json custom = harness_.post("/debug/show-auth-caption", R"({"text": "t", "x": 5, "duration_ms": -3, "red": 1})").json();
  EXPECT_EQ(custom["shown"]["text"], "t");
  EXPECT_EQ(custom["shown"]["x"], 5);
  EXPECT_EQ(custom["shown"]["duration_ms"], 8000);
  EXPECT_EQ(custom["shown"]["red"], false);

  EXPECT_EQ(harness_.post("/debug/zorder-probe", R"({"on": true})").json(), (json{{"ok", true}, {"on", true}}));
  ASSERT_EQ(emits_of("debug-zorder-probe").size(), 1u);
  EXPECT_EQ(emits_of("debug-zorder-probe")[0].payload, (json{{"on", true}}));
  EXPECT_EQ(harness_.post("/dev/emit-event", "{}").json(), (json{{"error", "dev builds only"}, {"ok", false}}));
}

}  // namespace
}  // namespace td::control
