// POST /ai-threads/dom-event and GET /ai-threads/dom-events over real HTTP against this build's
// control server: an event in, its log line and ring entry out; stale events, web pages and
// bodies that are not JSON; a long draft.

#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/dom_event_routes.h"
#include "ai/mirror/dom_intake.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "base/port_config.h"
#include "control/dispatch_harness.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "quiet_census.h"
#include "support/editor_front.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;

std::uint64_t wall_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class DomEventRoutesTest : public ::testing::Test {
 protected:
  DomEventRoutesTest() {
    install_dom_event_routes(census_.intake());
    td::test::fresh_thread_cache();
  }
  ~DomEventRoutesTest() override { td::test::fresh_thread_cache(); }

  ::td::test::Reply post_text(const std::string& body) { return harness_.post("/ai-threads/dom-event", body); }
  ::td::test::Reply post_with_origin(const std::string& origin, const json& body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = harness_.url("/ai-threads/dom-event");
    request.body = body.dump();
    request.headers.add("Content-Type", "application/json");
    request.headers.add("Origin", origin);
    auto answer = net::fetch(request);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    return ::td::test::Reply{answer->status, answer->headers, answer->body};
  }

  // The census the intake starts is not this test's subject; a fresh intake numbers from 1.
  testing::QuietIntakeCensus census_;
  ::td::test::DispatchHarness harness_;
};

TEST_F(DomEventRoutesTest, EventsAreTakenNumberedAndListedAndPagesAreRefused) {
  const auto taken = post_text(json{{"event", "tab_foreground"}, {"label", "X"}, {"ts", wall_now()}}.dump());
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.json(), json({{"ok", true}}));
  EXPECT_TRUE(::td::test::wait_for_log("[ai-threads] dom event #1: tab_foreground X"));

  // 31 s old by its own clock: answered alike, kept nowhere.
  EXPECT_EQ(post_text(json{{"event", "tab_foreground"}, {"label", "Old"}, {"ts", wall_now() - 31'000}}.dump()).json(),
            json({{"ok", true}}));

  // Even our own editor's origin (its port held by this process, as its front holds it): the
  // listeners' events come in-process, never from a page.
  const td::test::HeldEditorPort front;
  const auto refused = post_with_origin(fmt::format("http://localhost:{}", base::get_runtime_ports().code_server),
                                        {{"event", "tab_opened"}, {"label", "Forged"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(),
            json({{"error", "request refused: this route takes no requests from web pages"}, {"ok", false}}));

  EXPECT_EQ(post_text("not json").json(), json({{"ok", true}}));
  EXPECT_TRUE(::td::test::wait_for_log("[ai-threads] dom event #2: ? "));

  const json listed = harness_.get("/ai-threads/dom-events").json();
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["_hints"]["note"],
            "Last 100 DOM events pushed by the in-page listeners (tab_foreground, composer_focus, prompt_submitted). "
            "The listeners are attached after every census; webview reloads shed them and the next sweep re-attaches.");
  ASSERT_EQ(listed["events"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["events"][0]["label"], "X");
  EXPECT_EQ(listed["events"][0]["seq"], 1);
  EXPECT_TRUE(listed["events"][0]["received_ms"].is_number_unsigned());
  EXPECT_TRUE(listed["events"][1].is_null());
  EXPECT_EQ(::td::test::log_text().find("Forged"), std::string::npos);
}

TEST_F(DomEventRoutesTest, ADraftLongerThanTheListenersSendIsSavedAsPosted) {
  const std::string draft(25'000, 'd');
  post_text(json{{"event", "composer_draft"}, {"webview_id", "wv-route-draft"}, {"draft", draft}, {"title", "T"}}.dump());
  const json saved = ai_threads_drafts().value("wv-route-draft", json());
  ASSERT_TRUE(saved.is_object()) << ai_threads_drafts().dump();
  EXPECT_EQ(saved["text"], draft);
  EXPECT_EQ(saved["title"], "T");
  EXPECT_TRUE(harness_.get("/ai-threads/dom-events").json()["events"].empty());
  post_text(json{{"event", "composer_draft"}, {"webview_id", "wv-route-draft"}, {"draft", ""}}.dump());
}

}  // namespace
}  // namespace td::ai
