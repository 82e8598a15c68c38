#include "base/clock.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace td::base {

std::uint64_t Clock::unix_ms() const {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  boost::asio::awaitable<void> sleep_for(Duration duration) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  bool block_for(Duration duration, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: pool threads may still wait on it while the statics are torn down.
  static auto* clock = new SystemClock;
  return *clock;
}

}  // namespace td::base
