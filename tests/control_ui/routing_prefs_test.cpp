// The URL-routing preference routes over loopback, with a frame-bus stand-in in place of the main
// window's page: the one shell frame answers the probe, and each evaluation answers what the test
// queued. What the routes send is the page script with the caller's values as one JSON argument.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "control_ui/ui_routes.h"
#include "webview/eval/frame_eval.h"

namespace {

using nlohmann::json;
using td::test::DispatchHarness;
using td::webview::FrameEval;
using ::testing::HasSubstr;

struct PageStandIn {
  std::mutex mutex;
  std::deque<FrameEval> answers;
  std::vector<std::string> scripts;
};
PageStandIn& page() {
  static PageStandIn p;
  return p;
}

boost::asio::awaitable<std::vector<FrameEval>> evaluate(std::string script, std::vector<std::int64_t>, std::uint64_t) {
  const std::string url = "http://" + std::string(td::webview::app_page_host()) + "/index.html";
  if (script == "location.href") {
    co_return std::vector<FrameEval>{{.origin = {}, .url = url, .value = url, .ctx = 1, .ok = true}};
  }
  std::lock_guard lock(page().mutex);
  page().scripts.push_back(script);
  if (page().answers.empty()) co_return std::vector<FrameEval>{};
  FrameEval answer = page().answers.front();
  page().answers.pop_front();
  answer.url = url;
  answer.ctx = 1;
  co_return std::vector<FrameEval>{answer};
}

class RoutingPrefs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    td::test::test_dir();
    // The routes reach the stand-in page over the frame bus they are handed; kept for their life.
    static const td::control::ui::RoutingPrefRoutes routes{.frames = {.evaluate = &evaluate}};
    td::control::ui::install_routing_pref_routes(routes);
    harness_ = new DispatchHarness();
  }
  static void TearDownTestSuite() { delete harness_; }
  void SetUp() override {
    std::lock_guard lock(page().mutex);
    page().answers.clear();
    page().scripts.clear();
  }
  static void answer(std::string value, bool ok = true) {
    std::lock_guard lock(page().mutex);
    page().answers.push_back({.origin = {}, .url = {}, .value = std::move(value), .ok = ok});
  }
  static std::vector<std::string> scripts() {
    std::lock_guard lock(page().mutex);
    return page().scripts;
  }
  static DispatchHarness* harness_;
};
DispatchHarness* RoutingPrefs::harness_ = nullptr;

TEST_F(RoutingPrefs, ReadsAndChangesThePagesPreferences) {
  answer(R"({"domains":{"a.example":{"destination":"tessaren-tab","label":"Tab"}}})");
  const json got = harness_->get("/browser-picker/prefs").json();
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["prefs"]["domains"]["a.example"]["destination"], "tessaren-tab");

  answer(R"({"ok":true,"domain":"b.example","destination":"browser:edge:Default"})");
  const json put = harness_->send("PUT", "/browser-picker/prefs",
                                  json{{"domain", "  b.example "}, {"destination", "browser:edge:Default"},
                                       {"label", "it's \"Edge\" </script>"}}
                                      .dump())
                       .json();
  EXPECT_EQ(put, (json{{"ok", true}, {"domain", "b.example"}, {"destination", "browser:edge:Default"}}));

  answer(R"({"ok":true,"domain":"c.example"})");
  EXPECT_EQ(harness_->send("DELETE", "/browser-picker/prefs/c.example").json()["domain"], "c.example");
  answer(R"({"ok":false,"error":"prefs hook not ready"})");
  EXPECT_EQ(harness_->send("DELETE", "/browser-picker/prefs").json()["error"], "prefs hook not ready");

  const auto sent = scripts();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(sent[0], HasSubstr(R"(({"op":"get"}))"));
  // The values as one JSON argument: trimmed, the label unchanged.
  EXPECT_THAT(sent[1], HasSubstr(R"({"destination":"browser:edge:Default","domain":"b.example",)"
                                 R"("label":"it's \"Edge\" \u003c/script>","op":"set"})"));
  EXPECT_THAT(sent[2], HasSubstr(R"({"domain":"c.example","op":"remove"})"));
  EXPECT_THAT(sent[3], HasSubstr(R"({"op":"clear"})"));
}

TEST_F(RoutingPrefs, RefusalsAndPagesThatDoNotAnswer) {
  EXPECT_EQ(harness_->send("PUT", "/browser-picker/prefs", json{{"domain", "   "}, {"destination", "x"}}.dump())
                .json()["error"],
            "domain and destination are required");
  EXPECT_EQ(harness_->send("DELETE", "/browser-picker/prefs/").json()["error"], "no domain in path");
  EXPECT_TRUE(scripts().empty());

  // No page answer, or one that is not JSON text.
  EXPECT_EQ(harness_->get("/browser-picker/prefs").json()["prefs"], (json{{"domains", json::object()}}));
  answer("not json");
  EXPECT_EQ(harness_->send("DELETE", "/browser-picker/prefs").json(), (json{{"error", "eval failed"}, {"ok", false}}));
  answer("boom", false);
  EXPECT_EQ(harness_->send("DELETE", "/browser-picker/prefs/x").json()["error"], "eval failed");
}

}  // namespace
