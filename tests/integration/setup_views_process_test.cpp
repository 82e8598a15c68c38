// The set-up views in the running program against the cloud stand-in: the set-up panel shown by
// the window event over the real step list, the zoom bubble after a real Ctrl+plus, and the
// welcome page and the tool windows served by the control API as a browser outside the program
// shows them.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "net/request_guard.h"
#include "program_log.h"
#include "support/fake_cloud.h"
#include "support/requirement.h"

namespace {

using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;

using td::testing_support::program_log;

json eval_in_shell(const std::string& base, const std::string& js) {
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/eval-in";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"target", "shell"}, {"js", js}}.dump();
  request.timeout = std::chrono::seconds(20);
  const auto response = td::net::fetch(request);
  if (!response) return nullptr;
  const auto answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded() || !answer.value("ok", false)) return nullptr;
  return answer.value("value", json());
}

// Polls the main window's page until the script's text holds `want`; the last text.
std::string shell_until(const std::string& base, const std::string& js, const std::string& want,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto value = eval_in_shell(base, js);
    last = value.is_string() ? value.get<std::string>() : last;
    if (last.find(want) != std::string::npos) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

// Standard output of a shell command line (the test's own fixed commands only).
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// The document of a page after `budget_ms` of the page's own (virtual) time.
std::string dump_dom(const std::filesystem::path& profile, const std::string& url, int budget_ms) {
  return run("chromium-headless-shell --no-sandbox --disable-gpu --user-data-dir='" + profile.string() +
             "' --virtual-time-budget=" + std::to_string(budget_ms) + " --dump-dom '" + url + "' 2>/dev/null");
}

constexpr const char* kPanel =
    "(() => { const p = document.querySelector('[data-part=setup-panel]'); return p ? p.innerText : ''; })()";
constexpr const char* kZoomWatch = R"JS((() => {
  const slot = document.querySelector('[data-part=zoom-indicator]');
  new MutationObserver(() => {
    const text = slot.innerText;
    if (text && !slot.dataset.seen) Object.assign(slot.dataset, { seen: text, shownAt: performance.now() });
    if (!text && slot.dataset.seen && !slot.dataset.goneAt) slot.dataset.goneAt = performance.now();
  }).observe(slot, { childList: true, subtree: true, characterData: true });
  return 'watching';
})())JS";
constexpr const char* kZoomSeen = "document.querySelector('[data-part=zoom-indicator]').dataset.seen || ''";
constexpr const char* kZoomGone = "document.querySelector('[data-part=zoom-indicator]').dataset.goneAt ? 'gone' : ''";

class SetupViewsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    std::filesystem::create_directories(home_.config());
    std::ofstream(home_.config() / "cloud.json") << json{{"api_base", cloud_.base_url()}, {"approval_base", cloud_.base_url()}}.dump();
    // A set-up that stopped at its first step: the panel shows it halted and starts nothing.
    std::ofstream(home_.config() / "setup-steps-workspace.json")
        << json{{"ensure-workspace",
                 {{"status", "failed"}, {"output", "no space left on device"}, {"percent", 0}, {"attempts", 1}, {"max_attempts", 3}}}}
               .dump(2);
    std::ofstream(home_.config() / "tessaren-session.txt") << "S1";
    cloud_.hook("session", {{"token", "S1"}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}}});
    app_.emplace(home_, std::vector<std::string>{}, std::map<std::string, std::string>{{"TD_TEST_CLOUD_HTTP", "1"}},
                 TD_APP_BINARY);
    port_ = td::testing_support::announced_control_port(home_, std::chrono::seconds(120));
    ASSERT_GT(port_, 0) << program_log(home_);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // The page's globals live in its own script world; what the test reads is the document.
    ASSERT_THAT(shell_until(base_, "document.title + ' | ' + !!document.querySelector('.td-app-root')", "Tessaren | true",
                            std::chrono::seconds(120)),
                ::testing::StrEq("Tessaren | true"))
        << program_log(home_);
  }

  AppHome home_;
  td::test::FakeCloud cloud_{home_.root()};
  std::optional<AppProcess> app_;
  int port_ = 0;
  std::string base_;
};

TEST_F(SetupViewsProcess, TheWindowEventShowsThePanelOverTheRealStepList) {
  // The event is sent again while no panel shows: on a loaded machine the first can come before the
  // page has put up its listener, and a lost event is not what this test is about.
  const std::string panel = shell_until(
      base_,
      "(() => { const p = document.querySelector('[data-part=setup-panel]');"
      " if (!p) window.dispatchEvent(new CustomEvent('td-show-setup')); return p ? p.innerText : ''; })()",
      "Report this problem");
  EXPECT_THAT(panel, ::testing::HasSubstr("Setup: 0 of 8 steps complete")) << panel;
  EXPECT_THAT(panel, ::testing::HasSubstr("Report this problem")) << panel;
  EXPECT_THAT(shell_until(base_, kPanel, "no space left on device"), ::testing::HasSubstr("no space left on device"));
}

TEST_F(SetupViewsProcess, ForceClosingSetUpTakesThePanelAway) {
  const std::string shown = shell_until(
      base_,
      "(() => { const p = document.querySelector('[data-part=setup-panel]');"
      " if (!p) window.dispatchEvent(new CustomEvent('td-show-setup')); return p ? 'shown' : ''; })()",
      "shown");
  ASSERT_EQ(shown, "shown") << program_log(home_);
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/setup/force-close";
  request.timeout = std::chrono::seconds(30);
  const auto response = td::net::fetch(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(json::parse(response->body, nullptr, false).value("state", ""), "complete") << response->body;
  EXPECT_EQ(shell_until(base_, "document.querySelector('[data-part=setup-panel]') ? 'shown' : 'gone'", "gone"), "gone");
  EXPECT_EQ(td::testing_support::read_text(home_.config() / "setup-state.txt"), "complete");
}

// No debugging protocol answers the page-evaluation route here: the countdown still covers the
// main window, its message as text.
TEST_F(SetupViewsProcess, TheCountdownCoversTheMainWindow) {
  td::net::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/setup/countdown";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"seconds", 60}, {"message", "Setup starts <b>now</b>"}}.dump();
  request.timeout = std::chrono::seconds(60);
  const auto response = td::net::fetch(request);
  ASSERT_TRUE(response) << response.error();
  const json answer = json::parse(response->body, nullptr, false);
  EXPECT_EQ(answer.value("ok", false), true) << response->body;
  EXPECT_EQ(answer.value("seconds", 0), 60) << response->body;
  const std::string shown = shell_until(
      base_,
      "(() => { const c = document.getElementById('td-countdown'); return c ? c.innerText + ' | ' +"
      " c.querySelectorAll('b').length : ''; })()",
      "Setup starts <b>now</b> | 0");
  EXPECT_THAT(shown, ::testing::HasSubstr("Setup starts <b>now</b> | 0")) << program_log(home_);
}

TEST_F(SetupViewsProcess, CtrlPlusShowsTheZoomBubble) {
  // Real key presses go to whichever window has the focus: this case runs in an entry of its own on
  // a display of its own (tests/integration/CMakeLists.txt), never on the run's shared one.
  if (!std::getenv("TD_OWN_DISPLAY_TESTS")) GTEST_SKIP() << "run through the integration_zoom_bubble_own_display entry";
  const std::string window = run("xdotool search --sync --onlyvisible --pid " + std::to_string(app_->pid()) + " | head -n 1");
  ASSERT_FALSE(window.empty());
  const std::string id = window.substr(0, window.find('\n'));
  // On a loaded machine the first press can come before the window takes keys; it is pressed again
  // only while the program has not logged the zoom, so the level still moves once.
  const auto zoomed = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (program_log(home_).find("[zoom] keyboard -> 110%") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  // The bubble lives about two seconds, less than one read of the page can take on a loaded
  // machine: the page itself notes what it showed and when it went.
  ASSERT_EQ(eval_in_shell(base_, kZoomWatch), json("watching"));
  bool pressed = false;
  for (int attempt = 0; attempt < 3 && !pressed; ++attempt) {
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key --clearmodifiers ctrl+plus").c_str()), 0);
    pressed = zoomed();
  }
  ASSERT_TRUE(pressed) << program_log(home_);
  EXPECT_THAT(shell_until(base_, kZoomSeen, "110%", std::chrono::seconds(30)), ::testing::HasSubstr("110%"));
  EXPECT_EQ(shell_until(base_, kZoomGone, "gone", std::chrono::seconds(10)), "gone");
  const json shown_for = eval_in_shell(
      base_, "(() => { const d = document.querySelector('[data-part=zoom-indicator]').dataset; return d.goneAt - d.shownAt; })()");
  ASSERT_TRUE(shown_for.is_number()) << shown_for.dump();
  EXPECT_GE(shown_for.get<double>(), 1500);
}

TEST_F(SetupViewsProcess, WelcomePageInABrowserShowsWhatThisBuildLacks) {
  if (std::system("node --version >/dev/null 2>&1") != 0) TD_REQUIREMENT_MISSING() << "needs node (scripts/setup.sh)";
  const std::string url = base_ + "/welcome.html?control=" + std::to_string(port_);
  // The page's own scripts until its last row has filled from the control API (its rows fill one
  // after another; on a loaded machine five fixed seconds were once too few), 60 s at most.
  const std::string dom = run("node '" + std::string(TD_SOURCE_DIR) + "/tests/integration/scripts/page_after.mjs' '" + url +
                              "' 60000 '#bridge-text' 'is not running' 2>&1");
  ASSERT_THAT(dom, ::testing::HasSubstr("Welcome to Velk"));
  EXPECT_THAT(dom, ::testing::HasSubstr(R"(data-state="ring" id="ai-state")"));
  // The agents' routes are built; the workspace is silent, so nobody is known to be signed in yet.
  EXPECT_THAT(dom, ::testing::HasSubstr(R"(<span id="ai-text">checking who is signed in…</span>)"));
  EXPECT_THAT(dom, ::testing::HasSubstr(R"(data-state="ring" id="bridge-state")"));
  // The bridge's routes are built: without a running bridge app the page says so.
  EXPECT_THAT(dom, ::testing::HasSubstr(
                       R"(<span id="bridge-text">is not running. Start the Velk Bridge app for desktop features (screenshots, KiCad, vrix)</span>)"));
}

// The tool windows served over HTTP by the control API, each reaching the program's own routes. A
// browser outside the program opens the API explorer, whose start only reads; the ports and settings
// windows, whose start acts, open only in the program's own web views (here its standalone browser
// window), and the outside browser gets the refusal of a navigation from elsewhere.
TEST_F(SetupViewsProcess, ApiExplorerPortsAndSettingsOverHttp) {
  if (std::system("command -v chromium-headless-shell >/dev/null 2>&1") != 0) {
    TD_REQUIREMENT_MISSING() << "needs chromium-headless-shell (scripts/setup.sh)";
  }
  const auto profile = home_.root() / "browser";
  struct Case {
    std::string path;
    bool outside;  // opens in a browser outside the program
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"/api-explorer", true, {R"(data-endpoint="GET /health")", "Health &amp; Build"}, {"/cdp-info", "/wsl/status", "is not built yet"}},
      {"/ports-window", false, {"Frontend: Linux host", "Workspace machine: Velk-Workspace"}, {"Couldn't reach the control API", "is not built yet"}},
      {"/settings-window", false, {"<title>Settings - Tessaren</title>", R"(id="desktop")", ">Tessaren</h2>"}, {"Could not reach Tessaren", "is not built yet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string outside = dump_dom(profile, base_ + c.path, 8000);
    std::string dom = outside;
    if (!c.outside) {
      EXPECT_THAT(outside, ::testing::HasSubstr(std::string(td::net::kForeignPageRefusal)));
      td::net::HttpRequest open;
      open.method = "POST";
      open.url = base_ + "/tbw/open";
      open.headers = {{"Content-Type", "application/json"}};
      open.body = json{{"url", base_ + c.path}}.dump();
      open.timeout = std::chrono::seconds(20);
      const auto opened = td::net::fetch(open);
      ASSERT_TRUE(opened) << opened.error();
      // The window's page once it shows the last of what it must (a minute at most).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
        td::net::HttpRequest eval;
        eval.method = "POST";
        eval.url = base_ + "/eval-in";
        eval.headers = {{"Content-Type", "application/json"}};
        eval.body = json{{"target", c.path}, {"js", "document.documentElement.outerHTML"}}.dump();
        eval.timeout = std::chrono::seconds(20);
        const auto answer = td::net::fetch(eval);
        const json value = answer ? json::parse(answer->body, nullptr, false) : json();
        dom = value.is_object() && value.value("value", json()).is_string() ? value["value"].get<std::string>() : "";
        all = std::all_of(c.present.begin(), c.present.end(), [&](const std::string& t) { return dom.find(t) != std::string::npos; });
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    for (const auto& text : c.present) EXPECT_THAT(dom, ::testing::HasSubstr(text)) << program_log(home_);
    for (const auto& text : c.absent) EXPECT_THAT(dom, ::testing::Not(::testing::HasSubstr(text)));
  }
}

}  // namespace
