// The page-access gate: never waits, nested calls run through, the bounded form abandons.

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/installed_frame_bus.h"
#include "net/loopback_test_support.h"
#include "support/test_clock.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/context_eval.h"
#include "webview/frames/frame_bus.h"

namespace td::webview {
namespace {

using namespace std::chrono_literals;
using Ints = std::vector<int>;

boost::asio::awaitable<Ints> sleep_then(std::chrono::milliseconds delay, Ints value) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return value;
}

TEST(CdpGate, NestedCallsRunThroughAndTheOuterReturnsThePermit) {
  test::test_dir();
  EXPECT_TRUE(cdp_gate_never_waits());
  bool inner_held = false;
  bool permit_free_inside = true;
  auto result = test::run_sync(with_cdp_gate(GateContext{}, [&](GateContext outer) -> boost::asio::awaitable<Ints> {
    permit_free_inside = cdp_gate_permit_free();
    return with_cdp_gate(outer, [&](GateContext inner) {
      inner_held = inner.held;
      return sleep_then(1ms, Ints{1, 2});
    });
  }));
  EXPECT_EQ(result, (Ints{1, 2}));
  EXPECT_TRUE(inner_held);
  EXPECT_FALSE(permit_free_inside);
  EXPECT_TRUE(cdp_gate_permit_free());
}

TEST(CdpGate, TwoTasksBothRunAndOnlyOneHoldsThePermit) {
  boost::asio::io_context io;
  auto first = boost::asio::co_spawn(io, with_cdp_gate(GateContext{}, [](GateContext) { return sleep_then(20ms, Ints{1}); }),
                                     boost::asio::use_future);
  EXPECT_FALSE(cdp_gate_permit_free());
  auto second = boost::asio::co_spawn(io, with_cdp_gate(GateContext{}, [](GateContext) { return sleep_then(1ms, Ints{2}); }),
                                      boost::asio::use_future);
  io.run();
  EXPECT_EQ(first.get(), Ints{1});
  EXPECT_EQ(second.get(), Ints{2});
  EXPECT_TRUE(cdp_gate_permit_free());
}

// Runs the task on an io_context of its own while the test moves `clock` on by `by` once `waits`
// waits are pending on it; the task's answer.
template <class T>
T run_past(test::TestClock& clock, std::size_t waits, base::Duration by, boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  std::thread runner([&io] { io.run(); });
  EXPECT_TRUE(clock.wait_until_waiting(waits));
  clock.advance(by);
  runner.join();
  return result.get();
}

// The bounded form counts its limit on the clock it is handed: a manual clock moved past the limit
// ends the run at once, without any real wait.
TEST(CdpGate, BoundedOverrunAnswersEmptyLogsAndFreesThePermit) {
  test::test_dir();
  test::TestClock clock(test::TestClock::Mode::manual);
  auto never_ends = [&clock](GateContext) -> boost::asio::awaitable<Ints> {
    co_await clock.sleep_for(std::chrono::hours(1));
    co_return Ints{1};
  };
  // Two waits: the operation's and the limit's.
  auto overrun = run_past(clock, 2, 50ms,
                          with_cdp_gate_bounded<Ints>(clock, GateContext{}, "cdp_eval_collect_all", never_ends, 50ms));
  EXPECT_TRUE(overrun.empty());
  EXPECT_TRUE(cdp_gate_permit_free());
  EXPECT_TRUE(test::wait_for_log("[cdp-gate] cdp_eval_collect_all exceeded 0s, abandoning"));

  // Inside a gated operation the bounded form never touches the permit.
  auto nested = run_past(clock, 2, 50ms, with_cdp_gate(GateContext{}, [&](GateContext held) {
    return with_cdp_gate_bounded<Ints>(clock, held, "inner-op", never_ends, 50ms);
  }));
  EXPECT_TRUE(nested.empty());
  EXPECT_TRUE(test::wait_for_log("[cdp-gate] inner-op exceeded 0s while re-entrant, abandoning"));
  EXPECT_TRUE(cdp_gate_permit_free());

  // A run that ends before the limit answers its value; the clock was never moved for it.
  auto in_time = test::run_sync(with_cdp_gate_bounded<Ints>(
      clock, GateContext{}, "quick", [](GateContext) -> boost::asio::awaitable<Ints> { co_return Ints{7}; }, 5s));
  EXPECT_EQ(in_time, Ints{7});
  EXPECT_EQ(clock.waiting(), 0u);
}

// The collection over a bus is limited on the bus's clock, which its host hands it.
TEST(CdpGate, TheCollectionIsLimitedOnTheBusClock) {
  test::test_dir();
  test::TestClock clock(test::TestClock::Mode::manual);
  EXPECT_EQ(FrameBusHost({}, clock).evaluator().clock, &clock);

  bool answers = false;
  const FrameBus bus{.evaluate = [&](std::string, std::vector<std::int64_t>, std::uint64_t)
                         -> boost::asio::awaitable<std::vector<FrameEval>> {
                       if (!answers) co_await clock.sleep_for(std::chrono::hours(1));
                       co_return std::vector<FrameEval>{
                           {.origin = "vscode-webview://chat", .value = "seen", .ctx = 4, .ok = true}};
                     },
                     .clock = &clock};
  ContextEvalLimits limits;
  limits.gate_limit = 3s;
  const auto overrun = run_past(clock, 2, 3s, cdp_eval_collect_all(bus, GateContext{}, "1", limits));
  EXPECT_TRUE(overrun.empty());
  EXPECT_TRUE(test::wait_for_log("[cdp-gate] cdp_eval_collect_all exceeded 3s, abandoning"));
  EXPECT_TRUE(cdp_gate_permit_free());

  answers = true;
  const auto collected = test::run_sync(cdp_eval_collect_all(bus, GateContext{}, "1", limits));
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].value, "seen");
  EXPECT_EQ(collected[0].ctx, 4);
}

TEST(ContextEval, AnswersAreFilteredSortedAndCaptured) {
  auto answer = [](std::int64_t ctx, bool ok, std::string value) {
    FrameEval e;
    e.ctx = ctx;
    e.ok = ok;
    e.value = std::move(value);
    e.origin = "http://127.0.0.1:7380";
    return e;
  };
  const std::vector<FrameEval> answers = {answer(7, true, "seven"), answer(3, false, "threw"), answer(3, true, "three"),
                                          answer(5, true, "")};
  const auto collected = collect_answers(answers);
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_EQ(collected[0].source, "framebus");
  const auto sorted = context_answers(answers);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].ctx, 3);
  EXPECT_EQ(sorted[0].value, "three");
  EXPECT_EQ(sorted[2].ctx, 7);

  auto marked = capture_answer(answers, [](const std::string& v) { return v.find("hree") != std::string::npos; });
  EXPECT_EQ(marked.found, std::make_pair(std::int64_t{3}, std::string("three")));
  auto none = capture_answer(answers, [](const std::string&) { return false; });
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.sample, "three");  // the last answer was empty text
  EXPECT_FALSE(capture_answer({}, [](const std::string&) { return true; }).sample);
}

TEST(TargetMatch, NamesPatternsLabelsAndFriendlyNames) {
  const auto ports = base::PortConfig::defaults();
  EXPECT_EQ(resolve_target_match(" Editor ", ports), std::vector<std::string>{"localhost:7380"});
  EXPECT_EQ(resolve_target_match("shell", ports),
            (std::vector<std::string>{"tessaren-app.localhost", "localhost:1420"}));
  EXPECT_EQ(resolve_target_match("claude", ports), (std::vector<std::string>{"vscode-webview", "localhost:7380"}));
  EXPECT_EQ(resolve_target_match(" Other", ports), std::vector<std::string>{" Other"});
  EXPECT_EQ(friendly_label("http://127.0.0.1:1420/", ports), "");
  EXPECT_EQ(friendly_label("http://localhost:1420/", ports), "shell");
  EXPECT_EQ(friendly_label("http://localhost:7380/?folder=/x", ports), "workbench");
  EXPECT_EQ(friendly_label("vscode-webview://abc/index.html", ports), "webview");
  // 48 bytes, cut back to a character boundary.
  EXPECT_EQ(candidate_label(5, std::string(47, 'a') + "\xC3\xA9" + "tail"), "5:" + std::string(47, 'a'));
  const auto rows = summarize_targets(nlohmann::json::parse(R"([{"type":"page","url":"http://localhost:7380/","title":"t","id":"1"},
      {"type":"service_worker","url":"x"}])"), ports);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["friendly"], "workbench");
  EXPECT_TRUE(summarize_targets(nlohmann::json::object(), ports).empty());
}

TEST(TargetMatch, WithoutAFrameBusEverythingIsEmpty) {
  if (td::test::frame_bus_slot().get()->evaluate) GTEST_SKIP() << "a frame bus is installed in this process";
  const FrameBus bus = test::installed_frame_bus();
  EXPECT_TRUE(test::run_sync(frame_bus_eval_all(bus, "1", {}, 1)).empty());
  auto outcome = test::run_sync(frame_bus_eval_in_target(bus, base::PortConfig::defaults(), "shell", std::nullopt,
                                                         std::nullopt, std::nullopt, "1"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "frame/context not found (target=shell); candidates: [] (linux frame bus, 0 frames live)");
}

// The coded form says why nothing came back, so a caller can tell "no such frame yet" (nothing
// ran) from a frame that was asked; the plain form answers the same words.
TEST(TargetMatch, AMissSaysWhetherAFrameWasFoundAndAsked) {
  struct Case {
    const char* what;
    std::vector<FrameEval> frames;  // the probe's answers
    std::vector<FrameEval> run;     // the chosen frame's answer to the script
    std::optional<TargetMiss::Kind> miss;
    std::string text;
  };
  const FrameEval frame{.url = "http://127.0.0.1:1/page", .value = "x", .ctx = 4, .ok = true};
  const Case cases[] = {
      {"no frame", {}, {}, TargetMiss::Kind::no_frame,
       "frame/context not found (target=4); candidates: [] (linux frame bus, 0 frames live)"},
      {"the frame does not answer", {frame}, {}, TargetMiss::Kind::no_answer, "frame 4 did not answer (linux frame bus)"},
      {"the run fails", {frame}, {FrameEval{.value = "boom", .ctx = 4, .ok = false}}, TargetMiss::Kind::failed,
       "eval error in frame 4: boom"},
      {"the run answers", {frame}, {FrameEval{.value = "7", .ctx = 4, .ok = true, .json = true}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameBus bus{[&c](std::string, std::vector<std::int64_t> ids, std::uint64_t)
                           -> boost::asio::awaitable<std::vector<FrameEval>> { co_return ids.empty() ? c.frames : c.run; },
                       [] { return base::PortConfig::defaults(); }};
    auto coded = test::run_sync(frame_bus_eval_in_target_coded(bus, base::PortConfig::defaults(), "4", std::nullopt,
                                                               std::nullopt, std::nullopt, "1"));
    auto plain = test::run_sync(
        frame_bus_eval_in_target(bus, base::PortConfig::defaults(), "4", std::nullopt, std::nullopt, std::nullopt, "1"));
    if (!c.miss) {
      ASSERT_TRUE(coded);
      EXPECT_EQ(coded->value, 7);
      ASSERT_TRUE(plain);
      continue;
    }
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error().kind, *c.miss);
    EXPECT_EQ(coded.error().text, c.text);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), c.text);
  }
}

}  // namespace
}  // namespace td::webview
