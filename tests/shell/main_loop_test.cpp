// Work queued on the main loop for later: once it is idle, or after a delay that a handle can take
// back. The test's own thread turns the loop.

#include "shell/main_loop.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/main_loop_test_support.h"
#include "shell/main_thread.h"

namespace td::shell {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, AnIdleCallRunsOnlyOnceTheLoopTurnsAlsoWhenQueuedOnTheMainThread) {
  mark_main_thread();
  std::vector<std::string> order;
  post_to_main([&] {
    when_idle([&] { order.push_back("idle"); });
    order.push_back("handler");
  });
  ASSERT_TRUE(test::pump_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"handler", "idle"}));
}

TEST(MainLoop, ATimerRunsOnceAndATakenBackOneNeverRunsYetBothFreeWhatTheyHeld) {
  mark_main_thread();
  auto held = std::make_shared<int>(0);
  int ran = 0;
  int taken_back_ran = 0;
  MainTimer timer = after(1ms, [&ran, held] { ++ran; });
  MainTimer taken_back = after(1ms, [&taken_back_ran, held] { ++taken_back_ran; });
  EXPECT_TRUE(taken_back.pending());
  taken_back.cancel();
  EXPECT_FALSE(taken_back.pending());
  // Both payloads are gone once the one left has run and the taken-back one has been let go.
  ASSERT_TRUE(test::pump_until([&] { return ran == 1 && held.use_count() == 1; }));
  EXPECT_FALSE(timer.pending());
  timer.cancel();  // after it ran: nothing happens
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(taken_back_ran, 0);
}

TEST(MainLoop, ADroppedHandleLeavesTheCallQueued) {
  mark_main_thread();
  bool ran = false;
  after(1ms, [&ran] { ran = true; });
  ASSERT_TRUE(test::pump_until([&] { return ran; }));
}

TEST(MainLoop, AFailingCallIsLoggedAndTheLoopGoesOn) {
  mark_main_thread();
  bool next_ran = false;
  when_idle([] { throw std::runtime_error("no window"); });
  after(1ms, [&next_ran] { next_ran = true; });
  ASSERT_TRUE(test::pump_until([&] { return next_ran; }));
}

}  // namespace
}  // namespace td::shell
