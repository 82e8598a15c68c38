// The chrome bar's page in a real web view, served by this build's control server from the tab
// registry: it draws one tab per registry tab, marks the active one, shows its address in the
// box, and shows a page-supplied title as text, never as markup.

#include <string>
#include <utility>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "net/http_client.h"
#include "shell/view_load.h"
#include "shell/recording_app_shell.h"
#include "support/requirement.h"
#include "webview/webview_test_support.h"
#include "windows/desk/desk.h"
#include "core/windows/tab_registry.h"
#include "core/windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;

// The script's value once the page has run it; null on failure.
json eval_now(shell::Window& window, const std::string& script) {
  std::optional<json> value;
  window.eval(script, [&](const shell::EvalResult& result) { value = result ? *result : json(); });
  EXPECT_TRUE(test::pump_until([&] { return value.has_value(); }, std::chrono::seconds(20)));
  return value.value_or(json());
}

TEST(ChromePageTest, DrawsTheRegistrysTabsWithTitlesAsText) {
  if (!test::start_shell()) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  install_window_routes(test::host_frame_bus());
  test::DispatchHarness harness(std::make_shared<shell::RecordingAppShell>());
  const std::string label = "tbw-chrome-page";
  tbw_tab_add(label, "https://one.example/");
  tbw_tab_add(label, "https://www.two.example/path");
  tbw_tab_add(label, "not a url at all, longer than eighteen");
  tbw_set_title(label, 1, "<b>Two</b><img src=x onerror=\"document.title='hacked'\">");
  tbw_tab_activate(label, 1);

  shell::WindowOptions options;
  options.label = "chrome-page-test";
  options.url = harness.url("/tbw/chrome?label=" + label);
  options.inner_size = {900, 44};
  auto window = shell::Shell::instance().create_window(options);
  ASSERT_TRUE(window) << window.error();

  const std::string read = R"((function () {
    var tabs = Array.prototype.slice.call(document.querySelectorAll('#strip .tab'));
    return JSON.stringify({
      texts: tabs.map(function (t) { return t.querySelector('.text').textContent; }),
      active: tabs.map(function (t) { return t.classList.contains('active'); }),
      markup: document.querySelectorAll('#strip b, #strip .text img').length,
      box: document.getElementById('url').value,
      title: document.title
    });
  })())";
  json drawn;
  ASSERT_TRUE(test::pump_until([&] {
    const json value = eval_now(**window, read);
    drawn = value.is_string() ? json::parse(value.get<std::string>(), nullptr, false) : json();
    return drawn.is_object() && drawn["texts"].size() == 3;
  })) << drawn.dump();
  EXPECT_EQ(drawn["texts"], json({"one.example", "<b>Two</b><img src=x onerror=\"document.title='hacked'\">",
                                  "not a url at all, "}));
  EXPECT_EQ(drawn["active"], json({false, true, false}));
  EXPECT_EQ(drawn["markup"], 0);
  EXPECT_EQ(drawn["box"], "https://www.two.example/path");
  EXPECT_EQ(drawn["title"], "tbw chrome");
  (*window)->destroy();
  // The state polls started icon captures of the tabs; none may outlive the test.
  EXPECT_TRUE(test::pump_until([] { return base::wait_for_spawned_tasks(std::chrono::milliseconds(10)); }));
}

// The console reveals the program's log, so a navigation the browser marks "none" (as it marks
// one that a foreign site redirected) gets only the refusal; the program's own window loads it
// with the header only the program adds to a navigation, and shows it.
TEST(ConsoleWindowTest, TheProgramsOwnWindowOpensWhatARedirectedNavigationCannot) {
  if (!test::start_shell()) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  test::DispatchHarness harness(std::make_shared<shell::RecordingAppShell>());
  // The program's own addresses name the control port of the port configuration.
  base::PortConfig ports = base::PortConfig::defaults();
  ports.control = harness.port();
  ASSERT_TRUE(ports.save());
  ASSERT_TRUE(shell::is_control_address(harness.url("/console")));
  EXPECT_FALSE(shell::is_control_address("http://127.0.0.1:" + std::to_string(harness.port()) + "0/console"));
  EXPECT_FALSE(shell::is_control_address("http://example.com/?u=" + harness.url("/console")));

  shell::WindowOptions options;
  options.label = "console-page-test";
  options.url = harness.url("/console");
  options.inner_size = {600, 300};
  auto window = shell::Shell::instance().create_window(options);
  ASSERT_TRUE(window) << window.error();
  std::string text;
  ASSERT_TRUE(test::pump_until([&] {
    const json value = eval_now(**window, "document.body ? document.body.innerText : ''");
    text = value.is_string() ? value.get<std::string>() : "";
    return text.find("Pause") != std::string::npos || text.find("request refused") != std::string::npos;
  })) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("Pause"));
  EXPECT_EQ(text.find("request refused"), std::string::npos) << text;
  (*window)->destroy();

  // The same navigation as a browser sends it without the program's header.
  net::HttpRequest request;
  request.url = harness.url("/console");
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"Sec-Fetch-Site", "none"},
                                    {"Sec-Fetch-Mode", "navigate"},
                                    {"Sec-Fetch-Dest", "document"}}) {
    request.headers.add(name, value);
  }
  const auto refused = net::fetch(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST(ApiExplorerWindowTest, OpensOnceAndComesForwardAfterwards) {
  if (!test::start_shell()) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
  base::ScopedInstall<ApiExplorerWindow> explorer(api_explorer_window(), {.open = open_api_explorer});
  auto app = std::make_shared<shell::RecordingAppShell>();
  on_api_explorer_open(app, nullptr);
  on_api_explorer_open(app, {{"ignored", true}});
  const auto labels = shell::Shell::instance().window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "api-explorer"), 1);
  auto window = shell::Shell::instance().window("api-explorer");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->webview_label(), "api-explorer-view");
  EXPECT_EQ(window->title(), "API Explorer");
  EXPECT_THAT(window->url(), ::testing::HasSubstr("/api-explorer"));
  const std::string log = test::log_text();
  const auto created = log.find("[api-explorer] created (own /api-explorer route, WindowBuilder+child)");
  EXPECT_NE(created, std::string::npos);
  EXPECT_EQ(log.find("[api-explorer] created", created + 1), std::string::npos) << "created twice";
  window->destroy();
}

}  // namespace
}  // namespace td::windows
