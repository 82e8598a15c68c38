// The debugging target list, port adoption and error-page reload against a fake debugging
// endpoint on loopback; the error page itself is a fixture frame in a real web view.

#include <webkit2/webkit2.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "net/other_account_listener.h"
#include "shell/temp_dir.h"
#include "support/requirement.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/debug_targets.h"
#include "webview/window/main_webview.h"
#include "webview_test_support.h"

namespace td::webview {
namespace {

using nlohmann::json;

// Answers fixed statuses and bodies by path; anything else is 404.
class FakeEndpoint {
 public:
  struct Page {
    int status = 200;
    std::string body;
  };
  explicit FakeEndpoint(std::map<std::string, Page> pages)
      : pages_(std::move(pages)), server_([this](const std::string& request) { return answer(request); }) {}
  std::uint16_t port() const { return server_.port(); }
  void set(const std::string& path, Page page) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
  }

 private:
  std::optional<std::string> answer(const std::string& request) {
    Page page{404, "not found"};
    {
      std::lock_guard lock(mutex_);
      // The endpoint's own paths keep their query.
      std::string path = "/";
      if (auto sp = request.find(' '); sp != std::string::npos) path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      if (auto it = pages_.find(path); it != pages_.end()) page = it->second;
    }
    return test::LoopbackResponder::answer(page.status, "text/html", page.body);
  }
  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  test::LoopbackResponder server_;  // last: it serves from the pages above
};

std::uint16_t dead_port() { return test::free_port(); }

// The process-wide ports with the debugging port set, put back afterwards.
class HeldPorts {
 public:
  explicit HeldPorts(std::uint16_t cdp) : before_(base::get_runtime_ports()) {
    auto ports = before_;
    ports.cdp = cdp;
    base::set_runtime_ports(ports);
  }
  ~HeldPorts() { base::set_runtime_ports(before_); }

 private:
  base::PortConfig before_;
};

DebugTargetLimits scanning(std::uint16_t first, std::uint16_t last) {
  DebugTargetLimits limits;
  limits.scan_first = first;
  limits.scan_last = last;
  return limits;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(test::test_pool(), std::move(task), boost::asio::use_future).get();
}

TEST(DebugTargets, ListFromTheConfiguredPort) {
  const json three = json::array({{{"type", "page"}, {"id", "a"}, {"extra", 1}}, {{"type", "iframe"}, {"id", "b"}},
                                  {{"type", "service_worker"}, {"id", "c"}}});
  FakeEndpoint endpoint({{"/json", {200, three.dump()}}});
  HeldPorts held(endpoint.port());
  auto list = run(cdp_target_list(base::get_runtime_ports(), scanning(1, 0)));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, three);

  // Any answer that is not an array is an empty list, without a scan.
  for (const char* body : {"not json", "{\"a\":1}", ""}) {
    endpoint.set("/json", {500, body});
    auto empty = run(cdp_target_list(base::get_runtime_ports(), scanning(1, 0)));
    ASSERT_TRUE(empty) << body;
    EXPECT_EQ(*empty, json::array()) << body;
  }
}

TEST(DebugTargets, AdoptsOnlyItsOwnEndpointInTheRange) {
  test::test_dir();  // the log file
  const std::uint16_t code_server = base::get_runtime_ports().code_server;
  FakeEndpoint foreign({{"/json/version", {200, "{}"}}, {"/json", {200, R"([{"url":"http://example.test/"}])"}}});
  FakeEndpoint ours({{"/json/version", {200, "{}"}},
                     {"/json", {200, fmt::format(R"([{{"url":"http://127.0.0.1:{}/"}}])", code_server)}}});
  const std::uint16_t dead = dead_port();
  HeldPorts held(dead);

  // Only a foreign endpoint in the range: no adoption, the first request's error.
  auto refused = run(cdp_target_list(base::get_runtime_ports(), scanning(foreign.port(), foreign.port())));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("CDP not available: ")) << refused.error();
  EXPECT_EQ(base::get_runtime_ports().cdp, dead);

  const auto low = std::min(foreign.port(), ours.port());
  const auto high = std::max(foreign.port(), ours.port());
  auto adopted = run(cdp_target_list(base::get_runtime_ports(), scanning(low, high)));
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(adopted->at(0)["url"], fmt::format("http://127.0.0.1:{}/", code_server));
  EXPECT_EQ(base::get_runtime_ports().cdp, ours.port());
  EXPECT_EQ(test::count_of(test::log_text(), fmt::format("[cdp-reconcile] adopted WebView2's real CDP :{} ", ours.port())),
            1u);

  // A live held port is not replaced.
  EXPECT_FALSE(run(reconcile_cdp_port(scanning(low, high))));
}

// Another user's program on the debugging port lists none of our web views: it is not asked (its
// list would be the answer), and an endpoint of ours in the range is adopted in its place.
TEST(DebugTargets, AnotherUsersListenerIsNoEndpointOfOurs) {
  if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "another account's listener needs root";
  test::test_dir();  // the log file
  const std::uint16_t code_server = base::get_runtime_ports().code_server;
  const std::string listed = fmt::format(R"([{{"type":"page","id":"x","url":"http://127.0.0.1:{}/"}}])", code_server);
  test::OtherAccountListener foreign(test::LoopbackResponder::answer(200, "application/json", listed));
  ASSERT_NE(foreign.port(), 0);
  EXPECT_TRUE(cdp_listener_is_foreign(foreign.port()));
  EXPECT_FALSE(cdp_listener_is_ours(foreign.port()));
  HeldPorts held(foreign.port());

  auto refused = run(cdp_target_list(base::get_runtime_ports(), scanning(1, 0)));
  ASSERT_FALSE(refused) << refused->dump();
  EXPECT_EQ(refused.error(), fmt::format("CDP not available: the listener on :{} is another user's", foreign.port()));
  // The very connection the list would come on was judged: it reached the listener and carried
  // not a byte.
  EXPECT_EQ(foreign.next_connection(), 0);

  FakeEndpoint ours({{"/json/version", {200, "{}"}}, {"/json", {200, listed}}});
  EXPECT_FALSE(cdp_listener_is_foreign(ours.port()));
  auto adopted = run(cdp_target_list(base::get_runtime_ports(), scanning(ours.port(), ours.port())));
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(base::get_runtime_ports().cdp, ours.port());
}

TEST(DebugTargets, WithoutAnEndpointNothingIsReloaded) {
  HeldPorts held(dead_port());
  const FrameBus frames;
  const auto counts = run(reload_error_pages(target_eval_on(frames), scanning(1, 0)));
  EXPECT_EQ(counts.reloaded, 0u);
  EXPECT_EQ(counts.still_down, 0u);
}

TEST(DebugTargets, RoutesAnswerAsThisPlatformCan) {
  static const WindowLayerRoutes routes{.frames = {}};
  install_window_layer_routes(routes);
  HeldPorts held(dead_port());
  // The product scans the whole range: nothing listens there on a test machine, or it is not ours.
  test::DispatchHarness harness;
  EXPECT_EQ(harness.send("POST", "/panes/reload-errors").body,
            R"({"_hints":{"note":"Panes on chrome-error:// whose intended URL answers again are navigated back to it; )"
            R"(panes whose server does not answer are left on the error page. wake-heal runs this for five minutes )"
            R"(after every wake."},"ok":true,"reloaded":0,"still_down":0})");
  testing_support::ScopedEnv api("TD_TEST_API_ENABLED", "1");
  EXPECT_EQ(harness.send("POST", "/test/screenshot-td-window", R"({"output_path":"x.png"})").body,
            R"({"error":"native window capture is not available on Linux","ok":false})");
  EXPECT_EQ(harness.send("POST", "/test/screenshot-td-window", "{}").json()["error"], "missing 'output_path' field");
  EXPECT_FALSE(std::filesystem::exists("x.png"));
}

// The engine's error page stands in as a page of a test-registered "chrome-error" scheme.
class ErrorPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::start_shell()) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs xvfb-run)";
    // The test's short clocks stop asking a frame not heard from for 3 s; on a loaded machine an
    // error frame went that quiet and the scan skipped it. These pages stay, so their frames are
    // asked for longer.
    usual_ = test::frame_bus_host().options();
    webview::FrameBusOptions patient = usual_;
    patient.live = std::chrono::milliseconds(30'000);
    patient.forget = std::chrono::milliseconds(60'000);
    patient.grace = std::chrono::milliseconds(10'000);  // and a slow frame's answer is waited for
    test::frame_bus_host().set_options(patient);
  }
  void TearDown() override {
    // The next test of the same process opens a window of the same label.
    if (window_) window_->destroy();
    test::frame_bus_host().set_options(usual_);
  }

  // A window whose web context knows the "chrome-error" scheme (registered once per context).
  std::shared_ptr<shell::Window> open_window() {
    shell::WindowOptions options;
    options.label = "errors";
    options.url = "about:blank";
    auto window = shell::Shell::instance().create_window(options);
    EXPECT_TRUE(window) << window.error();
    if (!window) return nullptr;
    window_ = *window;
    WebKitWebContext* context = webkit_web_view_get_context(window_->web_view());
    if (!g_object_get_data(G_OBJECT(context), "td-test-chrome-error")) {
      g_object_set_data(G_OBJECT(context), "td-test-chrome-error", GINT_TO_POINTER(1));
      webkit_web_context_register_uri_scheme(
          context, "chrome-error",
          [](WebKitURISchemeRequest* request, gpointer) {
            static const char kPage[] = "<!doctype html><body>error page</body>";
            GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
            webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
            g_object_unref(stream);
          },
          nullptr, nullptr);
    }
    return window_;
  }

  webview::FrameBusOptions usual_;
  std::shared_ptr<shell::Window> window_;
};

TEST_F(ErrorPageTest, ReloadsPagesWhoseServerAnswersAgain) {
  FakeEndpoint site({{"/back.html", {404, "<!doctype html><title>back</title>"}},
                     {"/down.html", {503, "<!doctype html><title>down</title>"}}});
  test::PageServer pages(std::map<std::string, std::string>{
      {"/top.html",
       "<!doctype html><body><h1 id=t>top</h1><iframe src=\"chrome-error://one/\"></iframe>"
       "<iframe src=\"chrome-error://two/\"></iframe></body>"}});
  const FrameBus frames = test::host_frame_bus();
  auto window = open_window();
  ASSERT_TRUE(window);
  window->load_url(fmt::format("http://127.0.0.1:{}/top.html", pages.port()));
  // Both frames on their error page: three frames answering is not enough, an iframe answers from
  // its first blank document before the error page commits, and the scan rightly skips a frame
  // that is not on an error page.
  ASSERT_TRUE(test::pump_until([&] {
    std::size_t on_error_page = 0;
    for (const auto& frame : test::run_async(frame_bus_eval_all(frames, "location.href", {}, 2))) {
      if (frame.ok && frame.value.starts_with("chrome-error://")) ++on_error_page;
    }
    return on_error_page == 2;
  }));

  const json targets = json::array({
      {{"type", "iframe"}, {"id", "chrome-error://one"}, {"url", fmt::format("http://127.0.0.1:{}/back.html", site.port())}},
      {{"type", "iframe"}, {"id", "chrome-error://two"}, {"url", fmt::format("http://127.0.0.1:{}/down.html", site.port())}},
      {{"type", "service_worker"}, {"id", "chrome-error://one"}, {"url", "http://127.0.0.1:1/"}},
      {{"type", "page"}, {"id", "devtools"}, {"url", "devtools://devtools/x"}},
  });
  FakeEndpoint endpoint({{"/json", {200, targets.dump()}}});
  HeldPorts held(endpoint.port());
  // The product's evaluation with a patient probe: on a loaded machine the frames' agents can take
  // longer than its few seconds to answer, and a frame that did not answer is rightly skipped.
  const TargetEval patient = target_eval_on(frames, {.probe_secs = 30});
  DebugTargetLimits limits = scanning(1, 0);
  limits.server = std::chrono::seconds(20);
  const auto counts = test::run_async(reload_error_pages(patient, limits));
  EXPECT_EQ(counts.reloaded, 1u);
  EXPECT_EQ(counts.still_down, 1u);
  ASSERT_TRUE(test::pump_until([&] {
    for (const auto& frame : test::run_async(frame_bus_eval_all(frames, "document.title", {}, 2))) {
      if (frame.value == "back") return true;
    }
    return false;
  }));
  EXPECT_NE(test::log_text().find(fmt::format("[wake-heal] pane: http://127.0.0.1:{}/down.html still on Edge's error page",
                                              site.port())),
            std::string::npos);
}

}  // namespace
}  // namespace td::webview
