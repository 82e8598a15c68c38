/*
 * Runs two coroutines to their end and compares the strings they return: one shows that the
 * callable handed to blocking_call ran on another thread, the other that its exception surfaces at
 * the co_await.
 */
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "net/blocking_call.h"
#include "net/loopback_test_support.h"

namespace {

boost::asio::awaitable<std::string> off_thread() {
  // Taken before the co_await, while the coroutine is still on its own thread.
  auto caller = std::this_thread::get_id();
  auto work = [caller] { return std::string(std::this_thread::get_id() == caller ? "same" : "other"); };
  co_return co_await td::net::blocking_call(std::move(work));
}

boost::asio::awaitable<std::string> throwing() {
  auto work = []() -> int { throw std::runtime_error("broken"); };
  try {
    co_await td::net::blocking_call(std::move(work));
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(BlockingCall, RunsOnThePoolAndReturnsOrRethrows) {
  EXPECT_EQ(td::test::run_sync(off_thread()), "other");
  EXPECT_EQ(td::test::run_sync(throwing()), "broken");
}

}  // namespace
