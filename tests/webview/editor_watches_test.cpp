// The extension-host watch and the reconnect-dialog watch against a workbench fixture in a real
// web view (frame bus and all), the stand-in editor extension and an editor whose /healthz the
// test steers. Passes are driven one by one with the time they are given.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/editor_coordination.h"
#include "shell/recording_app_shell.h"
#include "supervision_test_support.h"
#include "support/requirement.h"
#include "support/test_clock.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/supervision/editor_watches.h"
#include "webview/supervision/memory_pressure.h"
#include "webview_test_support.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/extension_standin.h"
#include "workspace/runtime/workspace_health.h"
#include "support/fresh_reload_limit.h"

namespace td::webview {
namespace {

using namespace std::chrono_literals;
using test::run_async;

// The editor: the workbench page at "/" and a /healthz whose status the test sets (0: the
// connection is dropped without an answer). It stands in for the editor's front: both loopback
// families of its port, held by this process.
class EditorServer {
 public:
  EditorServer()
      : server_([this](const std::string& request) { return answer(request); },
                test::LoopbackResponder::Families::both),
        held_(server_.port(), true) {}
  std::uint16_t port() const { return server_.port(); }
  void set_healthz(int status) {
    std::lock_guard lock(mutex_);
    healthz_ = status;
  }
  // The status of GET / asked from outside the page (0: dropped without an answer); the page
  // itself always loads.
  void set_page(int status) {
    std::lock_guard lock(mutex_);
    page_ = status;
  }

 private:
  std::optional<std::string> answer(const std::string& request) {
    std::lock_guard lock(mutex_);
    // An editor page still loading: its address, no workbench yet.
    if (request.starts_with("GET /?loading ")) return test::LoopbackResponder::answer(200, "text/html", "<!doctype html><p>");
    if (request.starts_with("GET / ") && request.find("\nAccept: */*") != std::string::npos) {
      if (page_ == 0) return std::nullopt;
      return test::LoopbackResponder::answer(page_, "text/html", kWorkbench);
    }
    if (!request.starts_with("GET /healthz")) return test::LoopbackResponder::answer(200, "text/html", kWorkbench);
    if (healthz_ == 0) return std::nullopt;
    return test::LoopbackResponder::answer(healthz_, "text/html", "{}");
  }

  static constexpr const char* kWorkbench =
      "<!doctype html><html><head><title>code-server</title></head><body>"
      "<div class=monaco-workbench><div class=notifications-toasts></div></div></body></html>";
  std::mutex mutex_;
  int healthz_ = 200;
  int page_ = 200;
  test::LoopbackResponder server_;  // after the members it serves from
  net::HeldLoopbackPort held_;
};

class EditorWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The editor lives for the whole program (a repeated run, --gtest_repeat, reuses it); its window
    // for the suite, so that the suites after this one may open theirs under the same label.
    if (!test::start_shell()) return;
    if (!editor_) editor_ = new EditorServer();
    base::PortConfig ports = base::get_runtime_ports();
    ports.code_server = editor_->port();
    base::set_runtime_ports(ports);
    shell::WindowOptions options;
    options.label = "td";
    options.url = fmt::format("http://127.0.0.1:{}/", editor_->port());
    options.visible = true;
    auto window = shell::Shell::instance().create_window(options);
    if (!window) return;
    window_ = new std::shared_ptr<shell::Window>(*window);
    // Only the workbench's own agent answers: agents of documents replaced during the load fall
    // silent once the bus's clock passes their lifetime.
    const auto workbench_only = [] {
      const auto answers = run_async(frame_bus_eval_all(frames(), "document.querySelector('.monaco-workbench') ? 'wb' : ''", {}, 2));
      return answers.size() == 1 && answers.front().value == "wb";
    };
    test::pump_until(workbench_only);
    test::frame_bus_host().advance_clock(test::frame_bus_host().options().live + std::chrono::milliseconds(500));
    test::pump_until(workbench_only);
  }

  static void TearDownTestSuite() {
    if (window_) (*window_)->destroy();
    delete window_;
    window_ = nullptr;
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    standin_ = std::make_unique<workspace::testing::StandIn>(dir_.path());
    td::test::fresh_reload_limit();
    editor_->set_healthz(404);  // an answering editor, whatever its status below 500
    editor_->set_page(200);
    // The extension client finds the stand-in as its only candidate.
    workspace::ExtensionSettings extension;
    extension.peers = workspace::testing::TestMachine::shared().peers();
    extension.candidates = {standin_->port()};
    extension.port_files = {dir_.path() / "no-port-file.json"};
    extension_ = std::make_unique<base::ScopedInstall<workspace::ExtensionSettings>>(workspace::extension_settings(),
                                                                                      std::move(extension));
    workspace::reset_extension_ports();
    page("document.querySelectorAll('.monaco-dialog-box,.notification-list-item').forEach(function(e){e.remove()});"
         "delete document.body.dataset.restarts;'ok'");
    ASSERT_EQ(page("String(document.querySelectorAll('.monaco-dialog-box,.notification-list-item').length)"), "0");
  }

  // Runs script in the workbench page (the test's hand on its DOM), again while no frame answers:
  // on a loaded machine the bus can find no live agent for a moment, and then nothing ran. The
  // scripts are safe to run twice.
  static std::string page(const std::string& script) {
    std::string value;
    test::pump_until(
        [&] {
          auto answers = run_async(frame_bus_eval_all(frames(), script, {}, 5));
          if (answers.empty()) return false;
          value = answers.front().value;
          return true;
        },
        std::chrono::seconds(30));
    return value;
  }
  static void show_restart_button() {
    ASSERT_EQ(page("var d=document.createElement('div');d.className='notification-list-item';"
         "d.innerHTML='<a class=monaco-button>Restart Extension Host</a>';"
         "d.firstChild.onclick=function(){document.body.dataset.restarts=String(Number(document.body.dataset.restarts||0)+1)};"
         "document.body.appendChild(d);'ok'"), "ok");
  }
  static void show_dialog(const std::string& text) {
    ASSERT_EQ(page("var d=document.createElement('div');d.className='monaco-dialog-box';d.textContent=" + nlohmann::json(text).dump() +
         ";document.body.appendChild(d);'ok'"),
              "ok");
  }
  static void hide_dialog() {
    ASSERT_EQ(page("document.querySelectorAll('.monaco-dialog-box').forEach(function(e){e.remove()});'ok'"), "ok");
  }

  // The reload after a restart and its follow window, looked at on every pass.
  static EditorWatchOptions quick_follow() {
    EditorWatchOptions quick;
    quick.restart_poll = 50ms;
    quick.restart_answer_limit = 400ms;
    quick.restart_page_limit = 2s;
    quick.restart_follow = 60s;
    quick.restart_follow_poll = 0ms;
    return quick;
  }

  // Shows the address in the window and waits until the frame bus hears only that page.
  static void show(const std::string& url) {
    (*window_)->load_url(url);
    test::pump_until(
        [&] {
          const auto answers = run_async(frame_bus_eval_all(frames(), "location.href", {}, 2));
          return !answers.empty() && std::ranges::all_of(answers, [&](const FrameEval& a) { return a.value == url; });
        },
        std::chrono::seconds(30));
  }
  static std::string editor_url() { return fmt::format("http://127.0.0.1:{}/", editor_->port()); }

  void ext_pass(ExtHostWatch& watch, std::chrono::steady_clock::time_point now) { run_async(watch.pass(now)); }
  void reconnect_pass(ReconnectWatch& watch, std::uint64_t now) { run_async(watch.pass(now)); }

  std::size_t events(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& call : app_->calls_of("emit")) n += call.event == name;
    return n;
  }

  // The test shell's frame bus, as the watches are handed it: its frames, told apart by the
  // published ports (the editor's port among them).
  static FrameBus frames() { return test::host_frame_bus(); }
  static inline EditorServer* editor_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
  testing_support::TempDir dir_;
  test::LogFile log_;
  std::unique_ptr<workspace::testing::StandIn> standin_;
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  std::atomic<bool> serving_{true};
  std::atomic<double> fraction_{0.5};
  std::unique_ptr<base::ScopedInstall<workspace::ExtensionSettings>> extension_;
  // The health record the reconnect watch is handed: the editor will load while serving_ says so.
  workspace::WorkspaceHealthSource health() {
    return {[this]() -> boost::asio::awaitable<nlohmann::json> {
      co_return nlohmann::json{{"editor_will_load", serving_.load()}};
    }};
  }
  // A fresh measure for each test: no pressure event of an earlier one.
  MemoryPressure memory_{[this] { return std::optional<double>(fraction_.load()); }};
};

TEST_F(EditorWatchTest, AHealthyExtensionOrADownEditorLeavesEverythingAlone) {
  ExtHostWatch watch(app_, memory_, frames());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ext_pass(watch, t0 + i * 15s);
  EXPECT_EQ(watch.misses(), 0u);
  standin_->behave("/health", {{"status", 503}});
  for (int status : {500, 0}) {
    editor_->set_healthz(status);
    for (int i = 0; i < 4; ++i) ext_pass(watch, t0 + 60s + i * 15s);
    EXPECT_EQ(watch.misses(), 0u) << status;
  }
  EXPECT_FALSE(log_.has("[ext-host]"));
  EXPECT_TRUE(app_->calls().empty());
}

TEST_F(EditorWatchTest, TheThirdMissPressesRestartExtensionHost) {
  standin_->behave("/health", {{"status", 503}});
  show_restart_button();
  ExtHostWatch watch(app_, memory_, frames());
  const auto t0 = std::chrono::steady_clock::now();
  ext_pass(watch, t0);
  ext_pass(watch, t0 + 15s);
  EXPECT_EQ(watch.misses(), 2u);
  EXPECT_FALSE(log_.has("[ext-host]"));
  ext_pass(watch, t0 + 30s);
  EXPECT_TRUE(log_.has("[ext-host] velk-vscode stopped answering for 45 s: pressed VS Code's Restart Extension Host"));
  EXPECT_EQ(page("String(document.body.dataset.restarts)"), "1");
  EXPECT_EQ(events("reload-vscode-iframe"), 0u);
  ASSERT_EQ(events("td-toast"), 1u);
  EXPECT_EQ(app_->calls_of("emit")[0].payload,
            (nlohmann::json{{"message", "VS Code's extension host stopped (it runs the AI chats). Tessaren restarted it; "
                                        "your AI tabs are back."},
                            {"type", "info"},
                            {"duration", 9000}}));
}

TEST_F(EditorWatchTest, WithoutTheButtonTheEditorPaneReloadsAndASecondOutageWaits) {
  standin_->behave("/health", {{"status", 503}});
  ExtHostWatch watch(app_, memory_, frames());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ext_pass(watch, t0 + i * 15s);
  EXPECT_TRUE(log_.has("[ext-host] velk-vscode stopped answering for 45 s: reloading the editor pane (VS Code restores the AI tabs)"));
  ASSERT_EQ(events("reload-vscode-iframe"), 1u);
  EXPECT_EQ(app_->calls_of("emit")[0].payload, (nlohmann::json{{"reason", "the extension host died (linux ext-host watch)"}}));
  // Acted at t0+30 s: misses keep counting, but nothing acts before t0+150 s.
  for (int i = 1; i <= 7; ++i) ext_pass(watch, t0 + 30s + i * 15s);
  EXPECT_EQ(events("reload-vscode-iframe"), 1u);
  EXPECT_GE(watch.misses(), 3u);
  ext_pass(watch, t0 + 150s);
  EXPECT_EQ(events("reload-vscode-iframe"), 2u);
}

TEST_F(EditorWatchTest, UnderMemoryPressureItWaitsInsteadOfRestarting) {
  standin_->behave("/health", {{"status", 503}});
  fraction_ = 0.10;
  ExtHostWatch watch(app_, memory_, frames());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ext_pass(watch, t0 + i * 15s);
  EXPECT_EQ(watch.misses(), 0u);  // under pressure from the first pass: misses never grow
  fraction_ = 0.5;
  ext_pass(watch, t0 + 75s);
  ext_pass(watch, t0 + 90s);
  fraction_ = 0.10;
  for (int i = 0; i < 3; ++i) ext_pass(watch, t0 + 105s + i * 15s);
  EXPECT_EQ(log_.count("[ext-host] velk-vscode is slow to answer while memory is short: waiting, not restarting"), 3u);
  EXPECT_EQ(events("reload-vscode-iframe"), 0u);
  fraction_ = 0.5;
  ext_pass(watch, t0 + 150s);  // misses 2 → 3: acts at once
  EXPECT_EQ(events("reload-vscode-iframe"), 1u);
}

TEST_F(EditorWatchTest, AFinalDialogSeenTwiceOverAServingEditorReloadsThePane) {
  show_dialog("Cannot reconnect. Please reload the window.");
  standin_->behave("/health", {{"status", 503}});
  ReconnectWatch watch(app_, health(), frames());
  const std::uint64_t t0 = 1'800'000'000;
  reconnect_pass(watch, t0);
  EXPECT_TRUE(log_.has(fmt::format("[reconnect-watch] reconnect dialog seen: url=http://127.0.0.1:{}/ loaded=",
                                   editor_->port())))
      << log_.text();
  EXPECT_TRUE(log_.has("visibility=visible dialog=\"Cannot reconnect. Please reload the window.\" (1 editor page(s) live)"))
      << log_.text();
  EXPECT_EQ(events("reload-vscode-iframe"), 0u);
  reconnect_pass(watch, t0 + 15);
  EXPECT_TRUE(log_.has("[reconnect-watch] editor says \"Cannot reconnect\" over a serving backend: reloading only the editor pane (attempt 1/3)"));
  ASSERT_EQ(events("reload-vscode-iframe"), 1u);
  EXPECT_EQ(app_->calls_of("emit")[0].payload, (nlohmann::json{{"reason", "reconnect dialog (linux watcher)"}}));
  EXPECT_EQ(watch.quiet_until(), t0 + 45);
  reconnect_pass(watch, t0 + 30);  // quiet
  EXPECT_EQ(watch.seen(), 0u);

  // Three reloads that do not clear it: the watch backs off for 10 minutes.
  std::uint64_t now = t0 + 45;
  while (watch.attempts() < 3) {
    td::test::fresh_reload_limit();
    reconnect_pass(watch, now);
    reconnect_pass(watch, now + 15);
    now += 45;
  }
  reconnect_pass(watch, now);
  reconnect_pass(watch, now + 15);
  EXPECT_TRUE(log_.has("[reconnect-watch] 3 pane reloads did not clear \"Cannot reconnect\"; a reload cannot fix this, backing off 10 minutes (restart Tessaren)"));
  EXPECT_EQ(watch.quiet_until(), now + 15 + 600);
  EXPECT_EQ(events("reload-vscode-iframe"), 3u);

  // Gone after a reload: the counters start again.
  reconnect_pass(watch, now + 615);
  reconnect_pass(watch, now + 630);
  EXPECT_EQ(watch.attempts(), 0u);  // the shared 45 s limit said no: nothing reloaded
  td::test::fresh_reload_limit();
  reconnect_pass(watch, now + 645);
  reconnect_pass(watch, now + 660);
  EXPECT_EQ(watch.attempts(), 1u);
  hide_dialog();
  reconnect_pass(watch, now + 700);
  EXPECT_TRUE(log_.has("[reconnect-watch] the editor's reconnect dialog is gone (1 reload(s) used)"));
  EXPECT_EQ(watch.attempts(), 0u);
}

// The watch's look answers empty text where no dialog is up, so that the lookup goes on to the
// other editor frames; a dialog still trying and a final one each have their answer.
TEST_F(EditorWatchTest, TheDialogLookAnswersNothingWithoutADialog) {
  const std::string probe = reconnect_dialog_probe();
  EXPECT_EQ(page(probe), "");
  show_dialog("Attempting to reconnect in 5 seconds...");
  EXPECT_EQ(page(probe), "reconnect-trying");
  hide_dialog();
  show_dialog("Cannot reconnect. Please reload the window.");
  EXPECT_EQ(page(probe), "reconnect-final");
  hide_dialog();
  show_dialog("Unsaved changes");
  EXPECT_EQ(page(probe), "");
}

TEST_F(EditorWatchTest, WhatKeepsTheReconnectWatchFromReloading) {
  ReconnectWatch watch(app_, health(), frames());
  std::uint64_t now = 1'800'000'000;
  // A dialog seen once and then gone.
  show_dialog("Cannot reconnect. Please reload the window.");
  reconnect_pass(watch, now);
  hide_dialog();
  reconnect_pass(watch, now += 15);
  EXPECT_EQ(watch.seen(), 0u);
  EXPECT_FALSE(log_.has("is gone"));
  // A dialog still trying.
  show_dialog("Attempting to reconnect in 5 seconds...");
  for (int i = 0; i < 3; ++i) reconnect_pass(watch, now += 15);
  EXPECT_EQ(watch.seen(), 0u);
  hide_dialog();
  // The cascade owns the editor, or the user stopped the workspace: no look at all.
  show_dialog("Cannot reconnect. Please reload the window.");
  base::set_cascade_active(true);
  for (int i = 0; i < 3; ++i) reconnect_pass(watch, now += 15);
  base::set_cascade_active(false);
  workspace::set_user_stopped(true);
  for (int i = 0; i < 3; ++i) reconnect_pass(watch, now += 15);
  workspace::set_user_stopped(false);
  EXPECT_EQ(watch.seen(), 0u);
  // code-server not serving: the watch waits, keeping its counters.
  serving_ = false;
  reconnect_pass(watch, now += 15);
  reconnect_pass(watch, now += 15);
  EXPECT_TRUE(log_.has("[reconnect-watch] \"Cannot reconnect\" is up but code-server is not serving yet; waiting"));
  EXPECT_EQ(watch.seen(), 2u);
  serving_ = true;
  // The extension says its window is connected: no reload, 60 s of quiet.
  standin_->behave("/health", {{"status", 200}, {"body", R"({"ok":true,"detached":false})"}});
  reconnect_pass(watch, now += 15);
  EXPECT_TRUE(log_.has("[reconnect-watch] the dialog is up, but the editor's extension host says its window answers (velk-vscode detached=false): not reloading, the editor is connected and a reload would close its terminals"));
  EXPECT_EQ(watch.quiet_until(), now + 60);
  EXPECT_EQ(events("reload-vscode-iframe"), 0u);
  // A non-JSON answer counts as no answer.
  standin_->behave("/health", {{"status", 200}, {"body", "<html>"}});
  reconnect_pass(watch, now += 60);
  reconnect_pass(watch, now += 15);
  EXPECT_EQ(events("reload-vscode-iframe"), 1u);
}

}  // namespace
}  // namespace td::webview

namespace td::webview {
namespace {

// The page's own word on its connection, and the reload after a restart of code-server that the
// program made: once code-server answers again, one reload however many restarts came meanwhile,
// none while it is silent or the user has stopped the workspace.
TEST_F(EditorWatchTest, ARestartOfCodeServerReloadsThePaneOnceItAnswersAgain) {
  EXPECT_EQ(run_async(editor_page_connection(frames())), "connected");
  show_dialog("Attempting to reconnect in 5 seconds...");
  EXPECT_EQ(run_async(editor_page_connection(frames())), "reconnect-trying");
  hide_dialog();
  show_dialog("Cannot reconnect. Please reload the window.");
  EXPECT_EQ(run_async(editor_page_connection(frames())), "reconnect-final");
  hide_dialog();

  EditorWatchOptions quick;
  quick.restart_poll = 50ms;
  quick.restart_answer_limit = 400ms;
  RestartReload reload(app_, base::system_clock(), frames(), quick);
  run_async(reload.pass());  // restarts other tests of this process noted
  const std::size_t first = events("reload-vscode-iframe");
  run_async(reload.pass());
  EXPECT_EQ(events("reload-vscode-iframe"), first);

  base::note_code_server_restart("the first");
  editor_->set_healthz(0);
  run_async(reload.pass());
  run_async(reload.pass());
  EXPECT_EQ(events("reload-vscode-iframe"), first);
  EXPECT_TRUE(log_.has("[editor-reload] code-server was restarted (the first) and does not answer yet: the editor pane "
                       "is reloaded once it does"));
  base::note_code_server_restart("the second");
  td::test::fresh_reload_limit();
  editor_->set_healthz(200);
  run_async(reload.pass());
  ASSERT_EQ(events("reload-vscode-iframe"), first + 1);
  EXPECT_EQ(app_->calls_of("emit").back().payload, (nlohmann::json{{"reason", "code-server restarted (the second)"}}));
  EXPECT_TRUE(log_.has("[editor-reload] code-server was restarted (the second) and answers again: reloading the editor "
                       "pane, a page connected to the old server cannot reconnect to the new one"));
  EXPECT_NE(base::last_vscode_reload(), 0u);
  EXPECT_EQ(reload.handled(), base::code_server_restarts());
  run_async(reload.pass());
  EXPECT_EQ(events("reload-vscode-iframe"), first + 1);

  base::note_code_server_restart("a third");
  workspace::set_user_stopped(true);
  run_async(reload.pass());
  EXPECT_EQ(events("reload-vscode-iframe"), first + 1);
  workspace::set_user_stopped(false);
  run_async(reload.pass());
  EXPECT_EQ(events("reload-vscode-iframe"), first + 2);
}

}  // namespace
}  // namespace td::webview

namespace td::webview {
namespace {

// code-server answers its /healthz before it serves the editor's page (the page's request loads
// the editor server into it): the reload waits for the page. A page reloaded onto a server still
// starting can give up its first connection: in the follow window it is reloaded once more, and
// only once.
TEST_F(EditorWatchTest, TheReloadAfterARestartWaitsForThePageAndFollowsItOnce) {
  // The watch's own time: past the follow window without waiting for it.
  test::TestClock clock;
  const EditorWatchOptions quick = quick_follow();
  RestartReload reload(app_, clock, frames(), quick);
  run_async(reload.pass());  // restarts other tests of this process noted
  hide_dialog();
  const std::size_t first = events("reload-vscode-iframe");

  base::note_code_server_restart("its environment drop-in changed");
  editor_->set_healthz(200);
  editor_->set_page(0);
  run_async(reload.pass());
  EXPECT_EQ(events("reload-vscode-iframe"), first);
  EXPECT_TRUE(log_.has("[editor-reload] code-server was restarted (its environment drop-in changed) and does not "
                       "answer yet"));
  editor_->set_page(200);
  run_async(reload.pass());
  ASSERT_EQ(events("reload-vscode-iframe"), first + 1);
  EXPECT_TRUE(reload.following());

  // The reloaded page is connected: nothing more.
  run_async(reload.pass());
  EXPECT_EQ(events("reload-vscode-iframe"), first + 1);
  // It gives up its first connection while code-server answers: one more reload, then no other.
  show_dialog("Cannot reconnect. Please reload the window.");
  run_async(reload.pass());
  ASSERT_EQ(events("reload-vscode-iframe"), first + 2);
  EXPECT_EQ(app_->calls_of("emit").back().payload,
            (nlohmann::json{{"reason", "code-server restarted (its environment drop-in changed), the first page did not connect"}}));
  EXPECT_TRUE(log_.has("[editor-reload] the editor page reloaded after code-server's restart (its environment drop-in "
                       "changed) gave up its connection (\"Cannot reconnect\") while code-server answers: reloading the "
                       "editor pane once more"))
      << log_.text();
  EXPECT_FALSE(reload.following());
  run_async(reload.pass());
  EXPECT_EQ(events("reload-vscode-iframe"), first + 2);
  hide_dialog();

  // The dialog over a code-server that does not serve its page is not this watch's to reload.
  base::note_code_server_restart("a restart of its unit");
  run_async(reload.pass());
  ASSERT_EQ(events("reload-vscode-iframe"), first + 3);
  show_dialog("Cannot reconnect. Please reload the window.");
  editor_->set_page(0);
  run_async(reload.pass());
  EXPECT_EQ(events("reload-vscode-iframe"), first + 3);
  EXPECT_TRUE(reload.following());

  // Past the follow window the dialog is the reconnect watch's: the restart's reload is followed for
  // its window, and the clock is moved past it.
  editor_->set_page(200);
  base::note_code_server_restart("a restart of its unit");
  hide_dialog();
  run_async(reload.pass());
  ASSERT_EQ(events("reload-vscode-iframe"), first + 4);
  clock.advance(quick.restart_follow);
  show_dialog("Cannot reconnect. Please reload the window.");
  run_async(reload.pass());
  EXPECT_FALSE(reload.following());
  EXPECT_EQ(events("reload-vscode-iframe"), first + 4);
  hide_dialog();
}

// The pane can end the reload with no editor page in it (the frame kept the old page, which had
// let go of its connection and no longer answers, or never got the new one): once the follow
// window has waited for it, the pane is reloaded once more. A page that answers without its
// workbench yet is only slow and is left to load.
TEST_F(EditorWatchTest, APaneWithNoEditorPageAfterTheReloadIsReloadedOnceMore) {
  EditorWatchOptions quick = quick_follow();
  quick.restart_no_page = 0ms;
  struct ShowTheWorkbenchAgain {
    ~ShowTheWorkbenchAgain() { show(editor_url()); }
  } again;
  RestartReload reload(app_, base::system_clock(), frames(), quick);
  run_async(reload.pass());  // restarts other tests of this process noted
  const std::size_t first = events("reload-vscode-iframe");

  struct Case {
    const char* pane;
    const char* url_after_port;  // empty: a page that is not the editor's
    std::size_t reloads_after;   // the restart's own reload, and one more for an empty pane
  };
  const Case cases[] = {
      {"an editor page still loading", "/?loading", 1},
      {"no editor page", "", 2},
  };
  std::size_t expected = first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pane);
    show(*c.url_after_port ? fmt::format("http://127.0.0.1:{}{}", editor_->port(), c.url_after_port) : "about:blank");
    base::note_code_server_restart("its environment drop-in changed");
    run_async(reload.pass());
    ASSERT_EQ(events("reload-vscode-iframe"), ++expected);
    for (int look = 0; look < 3; ++look) run_async(reload.pass());
    expected += c.reloads_after - 1;
    EXPECT_EQ(events("reload-vscode-iframe"), expected);
    EXPECT_EQ(log_.has("[editor-reload] no editor page has answered in the"), c.reloads_after == 2) << log_.text();
  }
  EXPECT_EQ(app_->calls_of("emit").back().payload,
            (nlohmann::json{{"reason", "code-server restarted (its environment drop-in changed), no editor page after the reload"}}));
  EXPECT_FALSE(reload.following());
}

}  // namespace
}  // namespace td::webview
