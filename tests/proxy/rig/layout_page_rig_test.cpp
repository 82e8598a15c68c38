// The editor page's side of the layout API in a real web view of the editor rig: a fixture page of
// the shell's own origin keeps an event stream open through the proxy's Origin guard, publishes its
// layout with PUT and its `_client`, knows the echo of its own change from a change made elsewhere,
// and still has its live link after POST /proxy/restart stops the listener and the supervisor binds
// it again; and answers the bridged requests: a screenshot request with its view's size, and a
// message posted into a web-view panel's frame, whose reply comes back to the caller. (The real
// editor page comes with the main page.)

#include <atomic>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "net/io_threads.h"
#include "net/loopback_test_support.h"
#include "proxy/raw_http.h"
#include "proxy/server/proxy_server.h"
#include "proxy/server/watchdogs.h"
#include "rig/editor_rig.h"
#include "shell/asset_table.h"
#include "shell/origins.h"
#include "shell/shell.h"
#include "shell/window.h"
#include "webview/webview_test_support.h"

namespace td::test {
const shell::AssetTable& editor_page_assets();
}  // namespace td::test

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace shell = td::shell;

const std::string kApi = "/api/workspaces/editor/user/workspace/current";

// The shell serves the fixture page: started before the rig, which then finds it running.
class FixtureShell : public ::testing::Environment {
 public:
  void SetUp() override { (void)td::test::start_shell(&td::test::editor_page_assets()); }
};
[[maybe_unused]] const auto* kShell = ::testing::AddGlobalTestEnvironment(new FixtureShell);
const bool kRig = (td::test::EditorRig::shared(), true);

class LayoutPageRig : public ::testing::Test {
 protected:
  static td::test::EditorRig& rig() { return td::test::EditorRig::shared(); }

  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    ::setenv("TD_FERRIN_HOST", "127.0.0.1:1", 1);
    port_ = td::test::free_port();
    td::base::PortConfig ports = td::base::get_runtime_ports();
    ports.proxy = port_;
    td::base::set_runtime_ports(ports);
    // The proxy under its supervisor, as the program runs it, with quick probes.
    auto start = [this](std::uint16_t bind) {
      asio::co_spawn(threads_.context(), td::proxy::start_proxy_server(bind), asio::detached);
    };
    td::proxy::WatchdogTiming timing;
    timing.probe_interval = 200ms;
    timing.probe_limit = 500ms;
    timing.rebind_pause = 100ms;
    asio::co_spawn(threads_.context(), td::proxy::supervise_proxy_server(port_, port_, start, [] {}, timing),
                   asio::detached);
    ASSERT_TRUE(td::test::wait_for_log("[proxy] Listening on http://127.0.0.1:" + std::to_string(port_)));

    shell::WindowOptions options;
    options.label = "td";
    options.url = shell::app_url("/index.html?port=" + std::to_string(port_));
    options.title = "td";
    auto window = shell::Shell::instance().create_window(options);
    ASSERT_TRUE(window) << window.error();
    window_ = *window;
  }
  void TearDown() override {
    if (window_) window_->destroy();
    threads_.stop();
  }

  json page_state() {
    std::optional<shell::EvalResult> result;
    window_->eval("JSON.stringify(window.__page || null)", [&](shell::EvalResult r) { result = std::move(r); });
    if (!rig().wait_until([&] { return result.has_value(); }, 10s) || !*result || !(*result)->is_string()) return {};
    return json::parse((*result)->get<std::string>(), nullptr, false);
  }
  bool page_until(const std::function<bool(const json&)>& done, std::chrono::seconds limit = 30s) {
    json state;
    const bool ok = rig().wait_until([&] { return done(state = page_state()); }, limit, 100ms);
    if (!ok) ADD_FAILURE() << "page state: " << state.dump();
    return ok;
  }
  void publish(const json& layout) {
    window_->eval("window.publish(" + layout.dump() + "); 'started'", [](shell::EvalResult) {});
  }
  json probe() { return td::test::raw_call(port_, "GET", kApi + "/probe").json(); }

  td::net::IoThreads threads_{4};
  std::uint16_t port_ = 0;
  std::shared_ptr<shell::Window> window_;
};

TEST_F(LayoutPageRig, KeepsItsLiveLinkPublishesAndKnowsItsEchoThroughARestart) {
  // The stream passes the proxy's Origin guard: the shell origin is one of ours.
  ASSERT_TRUE(page_until([](const json& p) {
    return p.is_object() && p["opens"] >= 1 && !p["records"].empty() && p["records"][0]["type"] == "connected";
  }));
  EXPECT_EQ(probe()["sse_connections"], 1);
  EXPECT_EQ(probe()["browser_connected"], true);

  const json layout = {{"root", {{"type", "leaf"}, {"id", "editor"}, {"activeTabIndex", 0},
                                 {"tabs", json::array({{{"id", "code"},
                                                        {"panelType", "velk/a1b2c3d4-eeee-4000-a000-00000000000e"},
                                                        {"panelState", {{"displayName", "VS Code"}}}}})}}}};
  publish(layout);
  ASSERT_TRUE(page_until([](const json& p) { return p["echoes"] == 1; }));
  json state = page_state();
  ASSERT_EQ(state["puts"].size(), 1u);
  EXPECT_EQ(state["puts"][0]["status"], 200);
  EXPECT_EQ(state["puts"][0]["body"], (json{{"ok", true}, {"rev", 2}}));
  EXPECT_EQ(state["others"], 0);
  EXPECT_EQ(td::test::raw_call(port_, "GET", kApi).json()["root"]["id"], "editor");

  // A change from elsewhere is not the page's own.
  ASSERT_EQ(td::test::raw_call(port_, "POST", kApi + "/tabs", std::string(R"({"panelType": "web", "displayName": "Notes"})"))
                .status,
            200);
  ASSERT_TRUE(page_until([](const json& p) { return p["others"] == 1 && p["lastRev"] == 3; }));

  // POST /proxy/restart's work: the listener stops and the supervisor binds it again.
  td::proxy::request_proxy_restart();
  ASSERT_TRUE(td::test::wait_for_log("[proxy] stopped on request (POST /proxy/restart); the watchdog rebinds it"));
  const std::string listening = "[proxy] Listening on http://127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(rig().wait_until([&] { return td::test::count_of(td::test::log_text(), listening) >= 2; }, 60s, 100ms));

  // Whether its stream outlived the stop or opened again, the page has one and sees its echo.
  publish(layout);
  ASSERT_TRUE(page_until([](const json& p) { return p["echoes"] == 2; }, 60s));
  state = page_state();
  EXPECT_EQ(state["puts"][1]["body"], (json{{"ok", true}, {"rev", 4}}));
  EXPECT_EQ(probe()["sse_connections"], 1);
}

TEST_F(LayoutPageRig, AnswersABridgedScreenshotAndAPanelMessageThroughTheOriginGuard) {
  ASSERT_TRUE(page_until([](const json& p) { return p.is_object() && p["opens"] >= 1 && !p["records"].empty(); }));
  auto screenshot = std::async(std::launch::async, [this] {
    return td::test::raw_call(port_, "PATCH", kApi + "/screenshot", std::string(R"({"scope": "full"})"));
  });
  const td::test::RawReply shot = screenshot.get();
  EXPECT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(shot.json()["captured"], true);
  EXPECT_EQ(shot.json()["scope"], "full");
  EXPECT_GT(shot.json().value("width", 0), 0);
  EXPECT_FALSE(shot.json().contains("key"));

  const std::string message = R"({"action": "postMessage", "message": {"hello": 1}, "panelId": "p1",)"
                              R"( "awaitReply": {"type": "ready"}, "timeoutMs": 5000})";
  const td::test::RawReply replied = td::test::raw_call(port_, "PATCH", "/api/panels/webview/p1", message);
  EXPECT_EQ(replied.status, 200) << replied.body;
  EXPECT_EQ(replied.json(), (json{{"status", "replied"}, {"reply", {{"type", "ready"}, {"echo", {{"hello", 1}}}}}}));
  const td::test::RawReply missing = td::test::raw_call(
      port_, "PATCH", "/api/panels/webview/none", std::string(R"({"action": "postMessage", "message": {}, "panelId": "none"})"));
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.json(), (json{{"status", "not_found"}}));
  // Every reply the page sent passed the guard and found its request.
  ASSERT_TRUE(page_until([](const json& p) { return p["replies"].size() == 3; }));
  for (const json& r : page_state()["replies"]) EXPECT_EQ(r, (json{{"status", 200}, {"body", {{"ok", true}}}}));
}

}  // namespace
