// The Antigravity compose script and its delivery in a real web view, with the frame bus's compose
// bridge in every frame, on a workbench fixture (tests/fixtures/ai/antigravity): a side-bar view
// and an editor-area view (workbench > view > its first frame), each holding the agent's frames
// served as `<n>.localhost` on the fixture server, the editor's stand-in port.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <thread>

#include "ai/threads/antigravity.h"
#include "ai/pages/target_watcher.h"
#include "ai/threads/new_threads.h"
#include "base/port_config.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/context_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "delivery_stores.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

constexpr const char* kViews[] = {"side", "tab", "gone"};
const std::string kAwkward = "a \"q\" \\ x \u00e9 </script>";

class AntigravityComposePages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ || !test::start_shell()) return;
    // The compose script waits up to 8 s for a frame; the bus's test clocks would cut its promise
    // short and forget the workbench while it waits.
    saved_timing_ = new webview::FrameBusOptions(test::frame_bus_host().options());
    webview::FrameBusOptions timing = *saved_timing_;
    timing.settle = std::chrono::milliseconds(30'000);
    timing.forget = std::chrono::milliseconds(60'000);
    test::frame_bus_host().set_options(timing);
    std::map<std::string, std::string> pages{{"/", test::ai_fixture("antigravity/workbench.html")},
                                             {"/agent.html", test::ai_fixture("antigravity/agent.html")},
                                             {"/empty.html", test::ai_fixture("antigravity/empty.html")}};
    for (const char* view : kViews) {
      pages[fmt::format("/{}/view.html", view)] = test::ai_fixture(fmt::format("antigravity/view-{}.html", view));
      pages[fmt::format("/{}/active.html", view)] = test::ai_fixture("antigravity/active.html");
      pages[fmt::format("/{}/pending.html", view)] = test::ai_fixture("antigravity/active.html");
    }
    const test::FixturePages opened = test::open_fixture_pages(std::move(pages), {.label = "td-antigravity"});
    server_ = opened.server;
    window_ = opened.window;
    if (window_) test::wait_pages_loaded([](const std::string& url) { return url.ends_with("/active.html"); }, 3);
  }

  static void TearDownTestSuite() {
    if (saved_timing_) test::frame_bus_host().set_options(*saved_timing_);
  }

  void SetUp() override {
    if (!window_) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
      return;
    }
    for (const char* view : kViews) put(view, "");
  }

  static std::uint16_t port() { return server_->port(); }

  // The script's value in the workbench page.
  static json workbench(const std::string& script) {
    auto outcome = run_async(webview::cdp_eval_in_target(td::test::installed_frame_bus(), base::get_runtime_ports(), "workbench", std::nullopt,
                                                         std::nullopt, std::nullopt, script, true));
    return outcome ? outcome->value : json("<" + outcome.error() + ">");
  }

  // The agent's frame for `host` ("<n>.localhost") showing `page` ("agent.html?slow=9000").
  static std::string frame(int n, const std::string& page, const std::string& query = "extensionView=true") {
    const std::string joiner = page.find('?') == std::string::npos ? "?" : "&";
    return fmt::format(R"(<iframe src="http://{}.localhost:{}/{}{}{}"></iframe>)", n, port(), page, joiner, query);
  }

  // Puts `html` into a view's extension document and waits for the agent frames in it to load.
  static void put(const std::string& view, const std::string& html) {
    const json ok = workbench(fmt::format(
        "(function(){{var d=document.getElementById({}).contentDocument.querySelector('iframe').contentDocument;"
        "d.body.innerHTML={};return 'ok';}})()",
        json(view).dump(), json(html).dump()));
    ASSERT_EQ(ok, "ok") << view;
    std::vector<std::string> hosts;
    const std::regex host(R"(//\d+\.localhost:)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), host); it != std::sregex_iterator(); ++it) {
      hosts.push_back(it->str());
    }
    ASSERT_TRUE(test::pump_until([&] {
      const auto frames = run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), "document.readyState", {}, 2));
      return std::ranges::all_of(hosts, [&](const std::string& h) {
        return std::ranges::any_of(frames, [&](const webview::FrameEval& f) {
          return f.url.find(h) != std::string::npos && f.value == "complete";
        });
      });
    })) << html;
  }

  // What the agent page at `<n>.localhost` recorded: {got, text, sent}.
  static json agent(int n) {
    const std::string host = fmt::format("//{}.localhost:", n);
    for (const auto& answer : run_async(webview::frame_bus_eval_all(
             td::test::installed_frame_bus(), "JSON.stringify({got:Number(document.body.getAttribute('data-got')||0),"
             "text:JSON.parse(document.body.getAttribute('data-text')||'null'),"
             "sent:JSON.parse(document.body.getAttribute('data-sent')||'[]')})",
             {}, 3))) {
      if (answer.url.find(host) != std::string::npos) return json::parse(answer.value, nullptr, false);
    }
    return json("<no frame " + host + ">");
  }

  // One delivery by an owner of its own, on the machine's clock, with these waits. A run that
  // found nothing waits for a target event within its pause, as the program's does, but without
  // starting the program's target watcher, which would run on for the rest of the test program.
  static json deliver(const std::string& prompt, bool submit, AntigravityOptions options = {}) {
    const FramesChanged unchanged = [](std::chrono::milliseconds limit) -> boost::asio::awaitable<void> {
      (void)co_await cdp_targets_notify().wait_for(limit);
    };
    // The delivery's own job table and thread cache.
    test::DeliveryStores delivery_stores;
    Delivery delivery{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = delivery_stores.jobs, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = delivery_stores.thread_cache, .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
    NewThreads threads({.clock = base::system_clock(), .frames_changed = unchanged, .census = td::test::slot_census_run(), .delivery = delivery, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}, {.antigravity = options});
    return answer_of(run_async(ai_threads_antigravity_deliver(threads, prompt, submit)));
  }

  static inline webview::FrameBusOptions* saved_timing_ = nullptr;
  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(AntigravityComposePages, TheEditorAreaFrameGoesBeforeTheSideBar) {
  put("side", frame(201, "agent.html"));
  put("tab", frame(202, "agent.html"));
  put("gone", frame(203, "agent.html"));
  json answer = deliver(kAwkward, true);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["surface"], "tab");
  EXPECT_EQ(answer["tried"], json::array());
  EXPECT_EQ(answer["submitted"], true);
  EXPECT_EQ(answer["via"], "button");
  EXPECT_EQ(answer["velk"], "compose-result");
  json tab = agent(202);
  EXPECT_EQ(tab["got"], 1) << tab.dump();
  EXPECT_EQ(tab["text"], kAwkward) << "the prompt reaches the frame unchanged";
  EXPECT_EQ(tab["sent"].size(), 1u) << tab.dump();
  EXPECT_EQ(agent(201)["got"], 0) << "the side bar is not asked once the editor area took it";
  EXPECT_EQ(agent(203)["got"], 0) << "a view without width is no candidate";
  // Line breaks travel as they are (how a composer shows them is the page's own affair).
  (void)deliver("line one\nline two", false);
  EXPECT_EQ(agent(202)["text"], "line one\nline two");
}

TEST_F(AntigravityComposePages, AnEmptyFrameIsPassedOverAndNamedInTried) {
  put("tab", frame(211, "empty.html"));
  put("side", frame(212, "agent.html"));
  json answer = deliver("plain words", false);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["surface"], "sidebar");
  EXPECT_EQ(answer["tried"], json::array({"tab:empty"}));
  EXPECT_EQ(answer["submitted"], false);
  EXPECT_EQ(answer["typed"], "plain words");
  EXPECT_EQ(agent(211)["got"], 1);
  EXPECT_EQ(agent(212)["sent"], json::array()) << "typed, not sent";
}

TEST_F(AntigravityComposePages, WithoutAComposerOrAFrameTheRunsEndWithTheirFailure) {
  const AntigravityOptions quick{.between_attempts = std::chrono::milliseconds(50), .attempts = 2};
  // Frames that are not chat views: no extension view, the settings page.
  put("tab", frame(221, "agent.html", "x=1") + frame(222, "agent.html", "extensionView=true&settings-standalone=1"));
  EXPECT_EQ(deliver("x", true, quick), (json{{"ok", false}, {"error", "no Antigravity frame in the editor area"}}));
  EXPECT_EQ(agent(221)["got"], 0);
  EXPECT_EQ(agent(222)["got"], 0);

  put("tab", frame(223, "empty.html"));
  put("side", frame(224, "empty.html"));
  EXPECT_EQ(deliver("x", true, quick), (json{{"ok", false},
                                             {"error", "no chat composer in this frame"},
                                             {"tried", {"tab:empty", "sidebar:empty"}}}));
  EXPECT_EQ(agent(223)["got"], 2) << "asked once per run";
}

TEST_F(AntigravityComposePages, AFrameSilentPastTheWaitIsNotAskedAgainNorPassedOver) {
  put("tab", frame(231, "agent.html?slow=9000"));
  put("side", frame(232, "agent.html"));
  json answer = deliver("only once", true);
  EXPECT_EQ(answer, (json{{"ok", false},
                          {"error",
                           "the Antigravity frame did not answer within 8 s; the prompt may already be typed, so it "
                           "was not sent again"},
                          {"surface", "tab"},
                          {"tried", {"tab:timeout"}}}));
  EXPECT_EQ(agent(232)["got"], 0) << "the side bar did not get the prompt too";
  // The slow frame types and sends it late, once.
  json slow;
  for (int i = 0; i < 100; ++i) {
    slow = agent(231);
    if (slow.is_object() && !slow["sent"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(slow["got"], 1) << slow.dump();
  EXPECT_EQ(slow["sent"], json::array({"only once"}));
}

TEST_F(AntigravityComposePages, NoTextGoesToAFrameThatLeftItsAddress) {
  const AntigravityOptions quick{.frame_answer = std::chrono::milliseconds(1000)};
  put("tab", frame(241, "agent.html"));
  // The frame's element still names 241, but its document now comes from another origin.
  ASSERT_EQ(workbench(fmt::format("(function(){{var d=document.getElementById('tab').contentDocument"
                                  ".querySelector('iframe').contentDocument;d.querySelector('iframe').contentWindow"
                                  ".location='http://242.localhost:{}/agent.html?extensionView=true';return 'ok';}})()",
                                  port())),
            "ok");
  ASSERT_TRUE(test::pump_until([] { return agent(242).is_object(); }));
  json answer = deliver("secret", true, quick);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["tried"], json::array({"tab:timeout"})) << answer.dump();
  json moved = agent(242);
  EXPECT_EQ(moved["got"], 0) << moved.dump();
  EXPECT_EQ(moved["text"], nullptr);
}

}  // namespace
}  // namespace td::ai
