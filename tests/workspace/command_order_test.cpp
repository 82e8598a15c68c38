// The order of the root-helper commands: a coroutine waits for its turn without holding a thread
// of the blocking pool, a caller that stops waiting gives its place up, a running command keeps
// its turn to its end, and a blocking wait that runs out takes its job out of the queue.

#include "core/workspace/exec/command_order.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "fake_tools.h"
#include "runner_surroundings.h"
#include "support/gate.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

template <class T>
std::future<T> start(asio::awaitable<T> task) {
  return asio::co_spawn(base::task_executor(), std::move(task), asio::use_future);
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

using td::test::Gate;

TEST(CommandOrder, CommandsQueuedBehindASlowOneHoldNoBlockingThread) {
  // The slow one: the test holds the turn.
  auto slow = command_order().try_lock();
  ASSERT_TRUE(slow);

  // Many more queued commands than the blocking pool has threads.
  constexpr int kQueued = 48;
  std::mutex mutex;
  std::vector<int> ran;
  std::vector<std::future<int>> queued;
  for (int i = 0; i < kQueued; ++i) {
    auto command = [&mutex, &ran, i](const CommandTurn&) {
      std::lock_guard lock(mutex);
      ran.push_back(i);
      return i;
    };
    queued.push_back(start(in_command_order("queued command", std::move(command))));
    ASSERT_TRUE(eventually([&] { return command_order().waiting() == static_cast<std::size_t>(i + 1); }));
  }

  // Any other blocking work still runs at once.
  auto other = start(base::post_blocking("other work", [] { return 7; }));
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "the blocking pool is held by queued commands";
  EXPECT_EQ(other.get(), 7);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran.empty());
  }

  slow->release();
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(queued[static_cast<std::size_t>(i)].get(), i);
  std::vector<int> in_order(kQueued);
  for (int i = 0; i < kQueued; ++i) in_order[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(ran, in_order);
  EXPECT_TRUE(command_order().try_lock());
}

TEST(CommandOrder, ACallerThatStopsWaitingLeavesTheQueueButARunningCommandKeepsItsTurn) {
  auto held = command_order().try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> ran_anyway{false};
  auto never = [&ran_anyway](const CommandTurn&) {
    ran_anyway = true;
    return 1;
  };
  auto gave_up = start(base::within(1ms, in_command_order("given up", std::move(never))));
  EXPECT_EQ(gave_up.get(), std::nullopt);
  EXPECT_EQ(command_order().waiting(), 0u);
  held->release();

  // Its caller stops waiting while the command runs: the turn stays with the command.
  Gate gate;
  std::atomic<bool> running{false};
  auto slow = [&gate, &running](const CommandTurn&) {
    running = true;
    gate.wait();
    return 2;
  };
  auto left = start(base::within(1ms, in_command_order("left running", std::move(slow))));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  EXPECT_EQ(left.get(), std::nullopt);
  EXPECT_FALSE(command_order().try_lock()) << "the next command would start beside the running one";
  gate.open();
  EXPECT_TRUE(eventually([] { return command_order().try_lock().has_value(); }));
  EXPECT_FALSE(ran_anyway);
}

class CommandOrderRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_workspace_state();
    runner_ = &testing::quiet_own_runner();
  }
  void TearDown() override { testing::reset_workspace_state(); }

  testing::WorkspaceEnv env_;
  ManagementRunner* runner_ = nullptr;
};

TEST_F(CommandOrderRunner, AnAsyncCommandTakesABlockingThreadOnlyInItsTurn) {
  env_.capture_stdin();
  const Args args{"-d", "Velk-Workspace", "-u", "velk", "--", "bash", "-lc", "cat"};
  auto held = *wait_command_turn();
  std::vector<std::future<WslResult>> queued;
  for (int i = 0; i < 24; ++i) {
    queued.push_back(start(runner_->run_with_stdin_async(args, "input " + std::to_string(i), 30s)));
    ASSERT_TRUE(eventually([&] { return command_order().waiting() == static_cast<std::size_t>(i + 1); }));
  }
  auto other = start(base::post_blocking("other work", [] { return 7; }));
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(env_.helper_calls().empty());

  held.release();
  for (auto& one : queued) EXPECT_TRUE(one.get());
  const auto calls = env_.helper_calls();
  ASSERT_EQ(calls.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(env_.helper_stdin(i + 1), "input " + std::to_string(i)) << i;
}

TEST_F(CommandOrderRunner, ABlockingWaitThatRunsOutTakesItsCommandOutOfTheQueue) {
  auto held = *wait_command_turn();
  // The health canary's shape: a command waited for at most a moment.
  const auto answered = base::wait_blocking_within("canary", 50ms, [this](std::stop_token stop) {
    return runner_->run_timeout({"-d", "Velk-Workspace", "--", "true"}, 4s, std::move(stop));
  });
  EXPECT_FALSE(answered);
  EXPECT_TRUE(eventually([] { return command_order().waiting() == 0; })) << "the job still waits for the turn";
  held.release();
  EXPECT_TRUE(env_.helper_calls().empty());

  // Once it runs, the same stop ends the helper's run.
  env_.respond("sleep 300");
  const auto ended = base::wait_blocking_within("canary", 300ms, [this](std::stop_token stop) {
    return runner_->run_timeout({"-d", "Velk-Workspace", "--", "true"}, 60s, std::move(stop));
  });
  EXPECT_FALSE(ended);
  EXPECT_TRUE(eventually([] { return command_order().try_lock().has_value(); })) << "the helper still runs";
}

}  // namespace
}  // namespace td::workspace
