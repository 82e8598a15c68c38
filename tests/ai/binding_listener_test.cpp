// The page-debugging roads of the DOM events against a scripted endpoint of this user on
// loopback: the target watcher's wake-ups, reconnects and quiet back-off, and the binding
// listener's connections with their pushes into the intake.

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/dom_intake.h"
#include "ai/mirror/event_drain.h"
#include "base/clock.h"
#include "ai/pages/target_watcher.h"
#include "core/ai/thread_cache.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "devtools_endpoint.h"
#include "net/loopback_test_support.h"
#include "quiet_census.h"
#include "support/run_on_tasks.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

using td::test::run_on_tasks;

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A command without a "method" member reads as the empty name, so it is passed over instead of
// throwing. The count covers every command the endpoint has recorded so far, not just those since
// the last call.
std::size_t commands_named(const test::DevtoolsEndpoint& endpoint, const std::string& method) {
  std::size_t n = 0;
  for (const auto& command : endpoint.commands()) n += command.value("method", "") == method ? 1 : 0;
  return n;
}

// Polls `done` every 20 ms for at most `limit`.
boost::asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) co_return true;
    // Suspends the coroutine instead of blocking its thread, so a watcher raced against this poll
    // can keep running between checks.
    co_await base::sleep_for(20ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still gets one check.
  co_return done();
}

class TargetWatcherTest : public ::testing::Test {
 protected:
  TargetWatcherTest() { ::td::test::test_dir(); }
  // Short waits, so that a lost connection is taken up again within the test.
  static constexpr TargetWatcherTimings kTimings{
      .first_backoff = 10ms, .max_backoff = 40ms, .reconnect = 50ms, .connect_limit = 5000ms};
};

TEST(TargetWatcher, OnlyTargetEventsCountAndTheBackOffDoublesToItsCeiling) {
  struct Case {
    const char* frame;
    bool target_event;
  };
  // The last two frames are the telling ones. "Target.attachedToTarget" shares the prefix but must
  // not count, and the console call merely quotes "Target.targetCreated" in its params, so a plain
  // text search of the frame would get it wrong.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"id":1,"result":{}})", false},
           {R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"a"}}})", true},
           {R"({"method":"Target.targetDestroyed","params":{"targetId":"a"}})", true},
           {R"({"method":"Target.targetInfoChanged","params":{}})", true},
           {R"({"method":"Target.targetCrashed","params":{}})", true},
           {R"({"method":"Target.attachedToTarget","params":{}})", false},
           {R"({"method":"Runtime.consoleAPICalled","params":{"note":"a Target.targetCreated line"}})", false},
       }) {
    EXPECT_EQ(is_target_event(c.frame), c.target_event) << c.frame;
  }
  const TargetWatcherTimings timings;
  // Starts from the default timings, not the fixture's short ones, and feeds each wait back in to
  // get the next: 2000 doubles up to 16000, then 32000 is cut to the ceiling of 30000 and stays
  // there.
  std::vector<long> waits{timings.first_backoff.count()};
  while (waits.size() < 7) waits.push_back(next_target_watch_backoff(std::chrono::milliseconds(waits.back()), timings).count());
  EXPECT_EQ(waits, (std::vector<long>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST_F(TargetWatcherTest, ATargetEventWakesTheWaitersAndALostConnectionIsTakenUpAgain) {
  // On each connection the endpoint acknowledges the subscription, sends one target event 0.3 s
  // later and closes 0.5 s after that. The gap before the event leaves the waiter time to be in
  // place, and the close drives the reconnect half of the test.
  test::DevtoolsEndpoint endpoint{
      {"version", {{"webSocketDebuggerUrl", "{ws}/devtools/browser/1"}}},
      {"on",
       {{"Target.setDiscoverTargets",
         {{{"send", {{"id", "$id"}, {"result", json::object()}}}},
          {{"sleep", 0.3}},
          {{"send", {{"method", "Target.targetCreated"}, {"params", {{"targetInfo", {{"targetId", "p1"}}}}}}}},
          {{"sleep", 0.5}},
          {{"close", true}}}}}}};
  // The log may already hold such lines from earlier tests in the process, so the check below
  // compares against this starting count.
  const std::size_t connected_before = count_of(::td::test::log_text(), "[cdp] target watcher connected");

  const auto woke = run_on_tasks([]() -> boost::asio::awaitable<bool> {
    // Whichever side finishes first cancels the other. Index 1 means the waiter ended the race,
    // and its own value must be true as well, so that running out the 20 s does not pass as a
    // wake-up.
    auto raced = co_await (watch_cdp_targets(base::system_clock(), kTimings) || cdp_targets_notify().wait_for(20s));
    co_return raced.index() == 1 && std::get<1>(raced);
  }());
  EXPECT_TRUE(woke);
  EXPECT_EQ(endpoint.commands().at(0),
            json({{"id", 1}, {"method", "Target.setDiscoverTargets"}, {"params", {{"discover", true}}}}));
  // Exactly one more: the race ends with the event, half a second before the endpoint closes, so
  // the watcher has had no reason to connect again.
  EXPECT_EQ(count_of(::td::test::log_text(), "[cdp] target watcher connected"), connected_before + 1);

  // The endpoint closes each connection after its event: logged, then taken up again.
  const auto again = run_on_tasks([&endpoint]() -> boost::asio::awaitable<bool> {
    // The first connection of this run, and the one that takes up its end.
    auto check = [&endpoint] { return commands_named(endpoint, "Target.setDiscoverTargets") >= 3; };
    auto raced = co_await (watch_cdp_targets(base::system_clock(), kTimings) || until(std::move(check), 20'000ms));
    co_return raced.index() == 1 && std::get<1>(raced);
  }());
  EXPECT_TRUE(again);
  EXPECT_TRUE(::td::test::wait_for_log("[cdp] target watcher disconnected; reconnecting"));
}

TEST_F(TargetWatcherTest, NoEndpointOrARefusedSocketIsRetriedWithoutALine) {
  // Three ways to have no usable socket: a version answer without an address, an address under the
  // endpoint's /refused path, and one naming a different port from the endpoint's.
  for (const json& version : {json::object(), json{{"webSocketDebuggerUrl", "{ws}/refused/browser"}},
                              json{{"webSocketDebuggerUrl", "ws://127.0.0.1:9/devtools/browser/elsewhere"}}}) {
    test::DevtoolsEndpoint endpoint(std::in_place, {{"version", version}});
    const std::string before = ::td::test::log_text();
    // The sleep is what ends the race. 400 ms is several times the longest wait in kTimings, 50
    // ms, which leaves room for repeated attempts that would each show up in the log.
    run_on_tasks([]() -> boost::asio::awaitable<void> { co_await (watch_cdp_targets(base::system_clock(), kTimings) || base::sleep_for(400ms)); }());
    // Counts the bare "[cdp]" tag, so a line of any wording under it fails the test, not just the
    // connect and disconnect ones.
    EXPECT_EQ(count_of(::td::test::log_text(), "[cdp]"), count_of(before, "[cdp]")) << version.dump();
    EXPECT_TRUE(endpoint.commands().empty());
  }
}

class BindingListenerTest : public ::testing::Test {
 protected:
  // The census the intake starts is not this test's subject; a fresh intake numbers from 1.
  testing::QuietIntakeCensus census_;
  // The program's connection limit on the real clock.
  EventDrain drain_{{.clock = base::system_clock(), .intake = census_.intake(), .frames = td::test::installed_frame_bus()}};
  BindingListenerTest() {
    ::td::test::test_dir();
    // The thread cache is shared by the process and ring_labels() reads it, so events left by an
    // earlier test would spoil the exact comparison of labels. The destructor renews it again for
    // the tests that follow.
    td::test::fresh_thread_cache();
  }
  ~BindingListenerTest() override { td::test::fresh_thread_cache(); }

  static std::vector<std::string> ring_labels() {
    std::vector<std::string> labels;
    for (const auto& event : ai_threads_dom_events(td::ai::process_thread_cache())) labels.push_back(event.value("label", ""));
    return labels;
  }
};

// Of the five targets only the first two qualify: the page on the code server's port and the
// webview iframe. The others are a service worker, a page on another port and a page without a
// socket address. Each connection then receives three pushes, of which just the last has both the
// right binding name and a JSON payload.
TEST_F(BindingListenerTest, EditorTargetsGetOneConnectionEachAndTheirPushesReachTheIntake) {
  auto endpoint = std::make_unique<test::DevtoolsEndpoint>(
      std::in_place,
      json{{"targets",
            {{{"type", "page"}, {"url", "http://localhost:7391/?folder=/home/w"}, {"webSocketDebuggerUrl", "{ws}/devtools/page/1"}},
             {{"type", "iframe"}, {"url", "vscode-webview://abc/index.html?id=1"}, {"webSocketDebuggerUrl", "{ws}/devtools/page/2"}},
             {{"type", "service_worker"}, {"url", "vscode-webview://abc/sw.js"}, {"webSocketDebuggerUrl", "{ws}/devtools/page/3"}},
             {{"type", "page"}, {"url", "http://localhost:9999/elsewhere"}, {"webSocketDebuggerUrl", "{ws}/devtools/page/4"}},
             {{"type", "page"}, {"url", "vscode-webview://no-socket"}}}},
           {"on",
            {{"Runtime.addBinding",
              {{{"send", {{"id", "$id"}, {"result", json::object()}}}},
               {{"send",
                 {{"method", "Runtime.bindingCalled"},
                  {"params", {{"name", "other"}, {"payload", R"({"event":"tab_opened","label":"Other binding"})"}}}}}},
               {{"send", {{"method", "Runtime.bindingCalled"}, {"params", {{"name", "__tdAiPush"}, {"payload", "not json"}}}}}},
               {{"send",
                 {{"method", "Runtime.bindingCalled"},
                  {"params", {{"name", "__tdAiPush"}, {"payload", R"({"event":"tab_opened","label":"Pushed"})"}}}}}}}}}}});
  base::PortConfig ports = base::get_runtime_ports();
  // Has to match the port in the first target's URL and be set before the first pass, or that page
  // would not be recognised as the editor's.
  ports.code_server = 7391;
  base::set_runtime_ports(ports);

  // Owned by the test and handed to each pass, which is how a later pass can tell the connections
  // already running from new ones.
  BindingConnections connections;
  EXPECT_EQ(run_on_tasks(drain_.binding_pass(connections)), 2u);
  EXPECT_EQ(drain_.binding_live(), 2u);
  // The pass returns without waiting for pushes, so the labels are polled for before they are
  // compared.
  EXPECT_TRUE(run_on_tasks(until([] { return ring_labels().size() >= 2; }, 20'000ms)));
  // Two connections with one valid push each give two labels. "Other binding" or an entry from the
  // unparsable payload would make the lists differ.
  EXPECT_EQ(ring_labels(), (std::vector<std::string>{"Pushed", "Pushed"}));
  EXPECT_EQ(commands_named(*endpoint, "Runtime.enable"), 2u);
  EXPECT_EQ(commands_named(*endpoint, "Runtime.addBinding"), 2u);
  for (const auto& command : endpoint->commands()) {
    if (command.value("method", "") != "Runtime.addBinding") continue;
    // Both connections use id 2 here, so command ids are numbered per connection, with one command
    // sent ahead of this one.
    EXPECT_EQ(command, json({{"id", 2}, {"method", "Runtime.addBinding"}, {"params", {{"name", "__tdAiPush"}}}}));
  }

  // The next pass keeps the running connections.
  EXPECT_EQ(run_on_tasks(drain_.binding_pass(connections)), 2u);
  // Still two: a reconnect would have sent Runtime.enable again.
  EXPECT_EQ(commands_named(*endpoint, "Runtime.enable"), 2u);

  // Gone with their endpoint: the next pass drops them.
  endpoint.reset();
  // The map holds exactly two entries, so its first and last cover both. Their flags turn false
  // only once each connection notices the closed socket, and a pass run before that could still
  // count them as live.
  EXPECT_TRUE(run_on_tasks(until([&connections] { return !connections.begin()->second->load() && !connections.rbegin()->second->load(); },
                        20'000ms)));
  EXPECT_EQ(run_on_tasks(drain_.binding_pass(connections)), 0u);
  EXPECT_EQ(drain_.binding_live(), 0u);
}

}  // namespace
}  // namespace td::ai
