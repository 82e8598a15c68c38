// The page event drain in a real web view over the frame bus: a workbench page with a chat frame,
// a frame that queues something other than an array, and a frame of another server whose address
// merely names the editor's port. Each poll hands the editor's queued events to the intake, in the
// page's order and once; the other server's events never arrive. GET /ai-threads/dom-debug probes
// the chat frame.

#include <map>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/mirror/dom_event_routes.h"
#include "ai/mirror/dom_intake.h"
#include "ai/mirror/event_drain.h"
#include "base/clock.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "fixture_pages.h"
#include "quiet_census.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;
using test::run_async;

// SetUpTestSuite fills in {foreign} only; {port} is still in the text when it goes to
// open_fixture_pages. The third frame carries the editor's port in its query alone, so a check
// that searched the whole address for the port would wrongly accept it. The id in the chat frame's
// address is the webview_id that the dom-debug test expects.
constexpr const char* kWorkbench = R"(<!doctype html><html><head><title>code-server</title></head>
<body><div class="monaco-workbench"><div class="editor-group-container active"></div>
<iframe src="http://localhost:{port}/stable-d/chat.html?id=5e5e5e5e-1111-4aaa-8bbb-cccccccccccc"></iframe>
<iframe src="http://localhost:{port}/stable-d/odd.html"></iframe>
<iframe src="http://localhost:{foreign}/foreign.html?next=localhost:{port}/"></iframe>
</div></body></html>)";

// The dom-debug test depends on this markup: the role and aria-label attributes are what the
// reported selectors begin with, and the word "draft" is what makes has_text true.
constexpr const char* kChat = R"(<!doctype html><html><head><title>Claude Code</title></head><body>
<div role="textbox" aria-label="Message input" contenteditable="true" style="width:300px;height:40px">draft</div>
<button aria-label="Send message">S</button></body></html>)";

constexpr const char* kOdd = R"(<!doctype html><html><head><title>Odd</title></head><body>odd</body></html>)";
constexpr const char* kForeign = R"(<!doctype html><html><head><title>Elsewhere</title></head><body>x</body></html>)";

// The servers and the window are built once and shared by the tests of the suite, so queues inside
// the pages outlive a single test. SetUp therefore empties both the pages and the thread cache
// before each test, and TearDown leaves a fresh cache behind.
class EventDrainPagesTest : public ::testing::Test {
 protected:
  // The foreign server starts first because its port has to be written into the workbench page
  // before that page is served.
  static void SetUpTestSuite() {
    foreign_ = new test::PageServer(std::map<std::string, std::string>{{"/foreign.html", kForeign}});
    std::string workbench = kWorkbench;
    workbench.replace(workbench.find("{foreign}"), 9, std::to_string(foreign_->port()));
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", workbench}, {"/stable-d/chat.html", kChat}, {"/stable-d/odd.html", kOdd}}, {.label = "drain"});
    server_ = pages.server;
    window_ = pages.window;
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    // Changes only the code_server port and keeps the other runtime ports as they were. The drain
    // has to see this suite's page server as the editor, or the chat and workbench events would
    // count as another server's.
    base::PortConfig ports = base::get_runtime_ports();
    ports.code_server = server_->port();
    base::set_runtime_ports(ports);
    // Four pages must be up: the workbench and its chat, odd and foreign frames. Addresses that
    // page_of does not know give "" and are not counted.
    ASSERT_TRUE(test::wait_pages_loaded([](const std::string& url) { return !page_of(url).empty(); }, 4));
    td::test::fresh_thread_cache();
    run_async(ai_threads_drain_poll(td::test::installed_frame_bus(), census_.intake()));  // whatever an earlier test left queued
    // Cleared a second time because the poll just above may have put leftover events into the
    // cache, and the tests count its entries exactly.
    td::test::fresh_thread_cache();
  }
  void TearDown() override { td::test::fresh_thread_cache(); }

  // "workbench", "chat", "odd", "foreign", or "" for a frame that is not this suite's.
  static std::string page_of(const std::string& url) {
    if (url == fmt::format("http://127.0.0.1:{}/", server_->port())) return "workbench";
    if (url.starts_with(fmt::format("http://localhost:{}/foreign.html", foreign_->port()))) return "foreign";
    const std::string prefix = fmt::format("http://localhost:{}/stable-d/", server_->port());
    if (!url.starts_with(prefix)) return "";
    const std::string rest = url.substr(prefix.size());
    // Cuts at the first dot: "chat.html?id=5e5e..." becomes "chat" and "odd.html" becomes "odd".
    return rest.substr(0, rest.find('.'));
  }
  // Runs the script in one page of this suite alone; its answer ("" when the page did not answer).
  static std::string in(const std::string& page, const std::string& script) {
    // Each round asks every frame for its address, then runs the script only in the context whose
    // address is the wanted page. A frame that gives no answer is passed over and the next round
    // looks the contexts up again. After five rounds the failure is recorded, but the test goes on
    // with "".
    for (int round = 0; round < 5; ++round) {
      for (const auto& frame : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), "location.href", {}, 5))) {
        if (page_of(frame.url) != page) continue;
        for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {frame.ctx}, 5))) return answer.value;
      }
    }
    ADD_FAILURE() << page << " did not answer " << script;
    return "";
  }
  // What the listeners would have queued in a page.
  static void queue(const std::string& page, const json& events) {
    // The events are pasted in as a JavaScript array literal and pushed one by one, so their order
    // is kept and anything already queued stays in front. The doubled braces are how fmt writes a
    // single one.
    in(page, fmt::format("(function () {{ var q = window.__tdAiEvents || (window.__tdAiEvents = []);"
                         " {}.forEach(function (e) {{ q.push(e); }}); return 'ok'; }})()",
                         events.dump()));
  }
  // Labels in the order the thread cache returns its events; an event without a label shows up as
  // "", so it still counts in the size.
  static std::vector<std::string> ring_labels() {
    std::vector<std::string> labels;
    for (const auto& event : ai_threads_dom_events(td::ai::process_thread_cache())) labels.push_back(event.value("label", ""));
    return labels;
  }

  testing::QuietIntakeCensus census_{test::host_frame_bus()};
  static inline test::PageServer* server_ = nullptr;
  static inline test::PageServer* foreign_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(EventDrainPagesTest, APollHandsOnTheEditorsEventsInOrderAndOnce) {
  // Ten numbered events, enough for a reordering or a loss within one page to show up in the
  // comparison below.
  json chat_events = json::array();
  for (int i = 0; i < 10; ++i) chat_events.push_back({{"event", "composer_focus"}, {"label", fmt::format("chat-{}", i)}});
  queue("chat", chat_events);
  queue("workbench", json::array({{{"event", "tab_foreground"}, {"label", "wb-1"}, {"group", 0}, {"tab", 0}},
                                  {{"event", "tab_opened"}, {"label", "wb-2"}}}));
  queue("foreign", json::array({{{"event", "tab_opened"}, {"label", "forged"}}}));
  // Not an array once serialised: that page's answer is skipped and the others still count.
  in("odd", "window.__tdAiEvents = [{event: 'tab_opened', label: 'odd'}];"
            " window.__tdAiEvents.toJSON = function () { return 'odd'; }; 'ok'");

  // 10 from the chat and 2 from the workbench make 12. The "forged" event and the odd page's
  // answer add nothing.
  EXPECT_EQ(run_async(ai_threads_drain_poll(td::test::installed_frame_bus(), census_.intake())), 12u);
  // Labels are sorted by page first, because order is only checked within a page; which page's
  // events come first is left open.
  std::vector<std::string> chat, workbench;
  for (const auto& label : ring_labels()) {
    if (label.starts_with("chat-")) chat.push_back(label);
    if (label.starts_with("wb-")) workbench.push_back(label);
  }
  EXPECT_EQ(chat, (std::vector<std::string>{"chat-0", "chat-1", "chat-2", "chat-3", "chat-4", "chat-5", "chat-6",
                                            "chat-7", "chat-8", "chat-9"}));
  EXPECT_EQ(workbench, (std::vector<std::string>{"wb-1", "wb-2"}));
  EXPECT_EQ(ring_labels().size(), 12u);  // nothing from the other server or the odd page

  // The poll leaves an empty array in the page, which is why the second poll returns 0 and the
  // cache stays at 12.
  EXPECT_EQ(in("chat", "JSON.stringify(window.__tdAiEvents)"), "[]");
  EXPECT_EQ(run_async(ai_threads_drain_poll(td::test::installed_frame_bus(), census_.intake())), 0u);
  EXPECT_EQ(ai_threads_dom_events(td::ai::process_thread_cache()).size(), 12u);
}

TEST_F(EventDrainPagesTest, TheDrainTaskDeliversAQueuedEventOnceActivated) {
  ai_threads_activate();
  // The real clock: the drain polls the real page while the test watches for the delivery.
  EventDrain drain({.clock = base::system_clock(), .intake = census_.intake(), .frames = td::test::installed_frame_bus()}, {.activation_poll = std::chrono::milliseconds(10),
                                                     .drain_first_delay = std::chrono::milliseconds(0),
                                                     .drain_poll = std::chrono::milliseconds(50)});
  queue("chat", json::array({{{"event", "composer_focus"}, {"label", "from-the-task"}}}));
  // Runs the drain against a watcher, and whichever finishes first cancels the other. Index 1 is
  // the watcher; index 0 would mean that drain() returned by itself, which counts as a failure.
  auto raced = [&drain]() -> boost::asio::awaitable<bool> {
    // Exactly one, not at least one: a second delivery of the same event turns this false again.
    auto delivered = [] { return ring_labels().size() == 1; };
    auto until = [](std::function<bool()> done) -> boost::asio::awaitable<bool> {
      // The watcher gives up after 20 seconds, well inside the 40 seconds of the pump below, so a
      // missing delivery comes back as false and not as a timeout of the pump.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done() && std::chrono::steady_clock::now() < deadline) co_await base::sleep_for(std::chrono::milliseconds(20));
      // a few more polls, to show the event is not handed on twice
      for (int i = 0; i < 5; ++i) co_await base::sleep_for(std::chrono::milliseconds(60));
      // Asked again after the extra five waits of 60 ms. Each is longer than the 50 ms drain poll,
      // so a repeated event would have had time to arrive and make the count 2.
      co_return done();
    };
    auto result = co_await (drain.drain() || until(std::move(delivered)));
    co_return result.index() == 1 && std::get<1>(result);
  };
  // The race runs on the task executor while the test thread keeps pumping until the future is
  // ready. Calling get() straight away would block this thread and stop the pumping.
  auto future = boost::asio::co_spawn(base::task_executor(), raced(), boost::asio::use_future);
  ASSERT_TRUE(test::pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(40)));
  EXPECT_TRUE(future.get());
  EXPECT_EQ(ring_labels(), std::vector<std::string>{"from-the-task"});
}

TEST_F(EventDrainPagesTest, DomDebugProbesTheChatFramesChatBox) {
  install_dom_event_routes(census_.intake());
  test::DispatchHarness harness;
  const json answer = test::run_blocking([&] { return harness.get("/ai-threads/dom-debug").json(); });
  EXPECT_EQ(answer["ok"], true);
  // Four pages are open, yet only the chat frame may be listed; the workbench, the odd page and
  // the foreign frame have no chat box.
  ASSERT_EQ(answer["contexts"].size(), 1u) << answer.dump();
  const json chat = answer["contexts"][0];
  EXPECT_EQ(chat["composer"], true);
  EXPECT_EQ(chat["webview_id"], "5e5e5e5e-1111-4aaa-8bbb-cccccccccccc");
  EXPECT_EQ(chat["title"], "Claude Code");
  EXPECT_EQ(chat["has_text"], true);
  EXPECT_TRUE(chat["composer_sel"].get<std::string>().starts_with("div[role=")) << chat.dump();
  EXPECT_TRUE(chat["submit_sel"].get<std::string>().starts_with("button[aria-label=")) << chat.dump();
}

}  // namespace
}  // namespace td::ai
