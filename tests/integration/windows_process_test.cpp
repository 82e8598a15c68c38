// The standalone windows' routes and the panes' routes as the running program serves them: opening
// and closing windows, the chrome bar's and tooltip card's pages with an awkward label, the tooltip
// store, the console page and the workspace-port check.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "program_log.h"
#include "support/loopback_responder.h"
#include "support/requirement.h"

namespace {

using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::announced_control_port;
using td::testing_support::program_log;
using ::testing::HasSubstr;
using ::testing::Not;

class WindowsProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr) return;
    home_ = new AppHome();
    // A recorder named as a browser, the computer's only one: the page command's open starts it.
    std::filesystem::create_symlink(TD_SOURCE_DIR "/tests/standins/browser/recorder", home_->browsers() / "firefox");
    app_ = new AppProcess(*home_, {}, {{"TD_BROWSER_RECORD", (home_->root() / "browser.jsonl").string()}},
                          TD_APP_BINARY);
    port_ = announced_control_port(*home_);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete home_;
    app_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    ASSERT_GT(port_, 0) << program_log(*home_);
  }

  static td::net::HttpResponse send(const std::string& method, const std::string& target, const std::string& body = "") {
    td::net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.timeout = std::chrono::seconds(20);
    if (method == "POST") {
      request.headers.add("Content-Type", "application/json");
      request.body = body;
    }
    auto response = td::net::fetch(request);
    EXPECT_TRUE(response) << target << ": " << (response ? "" : response.error());
    return response ? *response : td::net::HttpResponse{};
  }
  static json post(const std::string& target, const json& body) {
    return json::parse(send("POST", target, body.dump()).body, nullptr, false);
  }
  static json get(const std::string& target) { return json::parse(send("GET", target).body, nullptr, false); }

  static inline AppHome* home_ = nullptr;
  static inline AppProcess* app_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(WindowsProcess, OpenTrimsTheAddressGivesAFreshLabelAndRefusesOtherSchemes) {
  const json opened = post("/tbw/open", {{"url", "  http://127.0.0.1:9/page  "}});
  EXPECT_EQ(opened.value("ok", false), true) << opened.dump();
  EXPECT_EQ(opened.value("opened", ""), "tbw");
  EXPECT_EQ(opened.value("url", ""), "http://127.0.0.1:9/page");
  const std::string label = opened.value("label", "");
  EXPECT_TRUE(std::regex_match(label, std::regex("tbw-[0-9]+"))) << label;
  const json again = post("/tbw/open", {{"url", "https://127.0.0.1:9/"}});
  EXPECT_NE(again.value("label", ""), label) << "two opens share one label";

  for (const char* url : {"HTTPS://example.com/", "ftp://example.com/", "https://", "http:example", "", "javascript:1"}) {
    const json refused = post("/tbw/open", {{"url", url}});
    EXPECT_EQ(refused.value("ok", true), false) << url;
    EXPECT_EQ(refused.value("error", ""), "missing or non-http(s) 'url'") << url;
  }
  const json mistyped = post("/tbw/open", {{"url", 5}});
  EXPECT_EQ(mistyped.value("error", ""), "missing or non-http(s) 'url'");
}

// A window opened through the control API shows its page in a tab: the tab's title and the page's
// SVG icon reach the tab state, the window is logged, and closing it twice tells the second time
// that it is gone while the state still lists its tab.
// The main page's command opens a link in a named browser's profile; an empty link is refused.
TEST_F(WindowsProcess, ThePagesOpenInABrowserProfileStartsThatBrowser) {
  // The page's bridge lives in the page's own world, which /eval-in does not run in: a script
  // element runs the call there (from a blob: address, as the page's policy allows no inline
  // script) and leaves the answer on the document for the eval to read.
  auto invoke = [](const json& args) {
    const std::string call = "window.__TD_BRIDGE__.invoke('open_in_browser_profile', " + args.dump() +
                             ").then((r) => { document.documentElement.dataset.tdAnswer = JSON.stringify(r); }, "
                             "(e) => { document.documentElement.dataset.tdAnswer = 'rejected: ' + (e && e.message ? "
                             "e.message : e); });";
    const std::string js =
        "new Promise((done) => { const root = document.documentElement; delete root.dataset.tdAnswer;"
        " const s = document.createElement('script');"
        " s.src = URL.createObjectURL(new Blob([" + json(call).dump() + "], {type: 'text/javascript'}));"
        " document.head.appendChild(s);"
        " const t = setInterval(() => { if (root.dataset.tdAnswer === undefined) return; clearInterval(t);"
        " const v = root.dataset.tdAnswer; delete root.dataset.tdAnswer; done(v); }, 50); })";
    // The main page's frames come up in their own time, much later on a busy machine: the call is
    // made again until the page answers it (the limit only guards a hang).
    json answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
      answer = post("/eval-in", {{"target", "shell"}, {"js", js}});
      if (answer.is_object() && answer.value("ok", false) && answer["value"].is_string()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    return answer.is_object() && answer.value("value", json()).is_string() ? answer["value"].get<std::string>()
                                                                            : answer.dump();
  };
  const std::string opened =
      invoke({{"url", "https://example.com/a?b=$(id)"}, {"profileDir", "work"}, {"browser", "firefox"}, {"fresh", true}});
  EXPECT_EQ(json::parse(opened, nullptr, false),
            (json{{"ok", true}, {"browser", "firefox"}, {"profile", "work"}, {"fresh", true},
                  {"detail", "firefox profile=work fresh-window"}}))
      << opened << "\n" << program_log(*home_);
  EXPECT_EQ(invoke({{"url", ""}, {"profileDir", "Default"}, {"browser", "default"}}), "rejected: missing url");

  std::string record;
  const auto written = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (record.empty() && std::chrono::steady_clock::now() < written) {
    record = td::testing_support::read_text(home_->root() / "browser.jsonl");
    if (record.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const json started = json::parse(record, nullptr, false);
  ASSERT_TRUE(started.is_object()) << "the stand-in browser wrote no record: " << record;
  EXPECT_EQ(started.value("program", ""), "firefox") << record;
  EXPECT_EQ(started.value("args", json()), (json{"-P", "work", "-new-window", "https://example.com/a?b=$(id)"})) << record;
  EXPECT_THAT(program_log(*home_), HasSubstr("[browser] Opening https://example.com/a?b=$(id) in firefox:work fresh=true"));
}

TEST_F(WindowsProcess, AnOpenedWindowReportsItsTabAndClosesOnce) {
  td::test::LoopbackResponder pages([](const std::string& request) -> std::optional<std::string> {
    const std::string path = td::test::LoopbackResponder::path_of(request);
    if (path != "/page") return td::test::LoopbackResponder::answer(404, "text/plain", "none");
    return td::test::LoopbackResponder::answer(
        200, "text/html; charset=utf-8",
        "<html><head><title>Fixture page</title><link rel=\"icon\" href=\"/a.ico\">"
        "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/a.svg\"></head><body>page</body></html>");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/page";
  const json opened = post("/tbw/open", {{"url", " " + url + "\t"}});
  ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
  EXPECT_EQ(opened.value("url", ""), url);
  const std::string label = opened.value("label", "");
  json state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    state = get("/tbw/state?label=" + label);
    if (state["tabs"].size() == 1 && state["tabs"][0].value("title", "") == "Fixture page" &&
        state["tabs"][0].value("favicon", "").ends_with("/a.svg")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(state["tabs"][0].value("title", ""), "Fixture page") << state.dump();
  EXPECT_EQ(state["tabs"][0].value("favicon", ""), "http://127.0.0.1:" + std::to_string(pages.port()) + "/a.svg");
  EXPECT_THAT(program_log(*home_), HasSubstr("[tbw] Created mini-browser '" + label + "' (shown+focused) → " + url));

  EXPECT_EQ(post("/tbw/close", {{"label", " " + label + " "}}).value("error", json("x")), json(nullptr));
  json again;
  for (int i = 0; i < 300; ++i) {
    again = post("/tbw/close", {{"label", label}});
    if (again.value("ok", true) == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(again.value("error", ""), "no tbw window with that label (already closed?)");
  EXPECT_EQ(get("/tbw/state?label=" + label)["tabs"].size(), 1u);
}

TEST_F(WindowsProcess, CloseRefusesForeignLabelsAndTellsAWindowThatIsGone) {
  const json foreign = post("/tbw/close", {{"label", "settings-window"}});
  EXPECT_EQ(foreign.value("ok", true), false);
  EXPECT_EQ(foreign.value("error", ""), "label must start with 'tbw-' (only tbw windows can be closed here)");
  const json gone = post("/tbw/close", {{"label", "  tbw-1  "}});
  EXPECT_EQ(gone.value("ok", true), false);
  EXPECT_EQ(gone.value("label", ""), "tbw-1");
  EXPECT_EQ(gone.value("error", ""), "no tbw window with that label (already closed?)");
}

TEST_F(WindowsProcess, PagesCarryTheLabelAsDataThatNoLabelCanBreakOutOf) {
  // </script>"x, percent-encoded in the query.
  const auto chrome = send("GET", "/tbw/chrome?label=%3C%2Fscript%3E%22x");
  EXPECT_EQ(chrome.status, 200);
  EXPECT_THAT(chrome.headers.get("content-type").value_or(""), HasSubstr("text/html"));
  EXPECT_THAT(chrome.body, HasSubstr(R"({"home":"https://wiki.velk.dev/","label":"\u003c/script\u003e\"x"})"));
  EXPECT_THAT(chrome.body, Not(HasSubstr("</script>\"x")));
  const auto tip = send("GET", "/tbw/tip?label=%3C%2Fscript%3E%22x");
  EXPECT_THAT(tip.body, HasSubstr(R"({"label":"\u003c/script\u003e\"x"})"));
}

TEST_F(WindowsProcess, TooltipStoresTheCardForTheTipWindow) {
  EXPECT_EQ(post("/tbw/tooltip", {{"label", "tbw-7"}, {"show", true}, {"x", 100}, {"favicon", "https://a/i.svg"},
                                  {"title", "<b>Two</b>"}, {"url", 3}}),
            json({{"ok", true}}));
  EXPECT_EQ(get("/tbw/tip-state?label=tbw-7"), json({{"favicon", "https://a/i.svg"}, {"title", "<b>Two</b>"}, {"url", ""}}));
  // A hide keeps the card; a show that is no boolean counts as a hide.
  post("/tbw/tooltip", {{"label", "tbw-7"}, {"show", false}});
  post("/tbw/tooltip", {{"label", "tbw-7"}, {"show", "true"}, {"title", "other"}});
  EXPECT_EQ(get("/tbw/tip-state?label=tbw-7").value("title", ""), "<b>Two</b>");
  EXPECT_EQ(get("/tbw/tip-state?label=tbw-none"), json({{"favicon", ""}, {"title", ""}, {"url", ""}}));
  EXPECT_EQ(post("/tbw/tooltip", {{"show", true}}), json({{"ok", true}}));
}

TEST_F(WindowsProcess, NavAndStateAnswerAsTheChromeBarExpects) {
  EXPECT_EQ(post("/tbw/nav", {{"label", "tbw-7"}, {"action", "Back"}}),
            json({{"ok", false}, {"error", "label + action (back|forward|reload|go|move|new-tab|switch-tab|close-tab) required"}}));
  EXPECT_EQ(post("/tbw/nav", {{"label", "tbw-7"}, {"action", "close-tab"}}), json({{"ok", true}}));
  EXPECT_EQ(get("/tbw/state"), json({{"ok", true}, {"label", ""}, {"url", nullptr}, {"tabs", json::array()}, {"active", 0}}));
  EXPECT_EQ(post("/tbw/chrome-toggle", json::object()), json({{"ok", false}, {"error", "missing 'label'"}}));
  const json speed = get("/tbw/speed");
  EXPECT_EQ(speed.value("error", ""), "tbw speed control is not available in this build");
  EXPECT_TRUE(speed.contains("_hints"));
}

TEST_F(WindowsProcess, ConsolePollsTheLogTail) {
  const auto page = send("GET", "/console");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Pause"));
  EXPECT_THAT(page.body, HasSubstr("Clear view"));
  EXPECT_THAT(page.body, HasSubstr(R"("route":"/logs/tail")"));
  EXPECT_THAT(page.body, HasSubstr("tessaren-desktop.log"));
}

TEST_F(WindowsProcess, PortCheckWantsAPortAndFindsNoClash) {
  for (const char* query : {"?port=70000", "?port=0", "?port=x", ""}) {
    EXPECT_EQ(get(std::string("/webview/port-check") + query),
              json({{"error", "port=<1-65535> is required"}, {"ok", false}}))
        << query;
  }
  EXPECT_EQ(get("/webview/port-check?port=8080"), json({{"clash", false}, {"nat", false}, {"ok", true}, {"port", 8080}}));
  const json link = post("/webview/link-intercepted", {{"href", "mailto:a"}, {"origin", "x"}});
  EXPECT_EQ(link, json({{"action", "ignored"}, {"ok", true}, {"scheme", "mailto"}}));
  EXPECT_EQ(post("/panel-webview/fullscreen", {{"label", "panelwv-a"}, {"on", "true"}}), json({{"ok", true}}));
  EXPECT_EQ(get("/webview/frames").value("frames", json()), json::array());
}

}  // namespace
