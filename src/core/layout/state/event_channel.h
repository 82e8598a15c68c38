#pragma once

// A broadcast channel of text records with a fixed backlog: every subscriber sees each record sent
// after it subscribed, in order; one that falls further behind than the backlog loses the oldest
// records and is told how many. Senders never wait. The number of live subscriptions is what the
// layout API reports as connected editor pages.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace td::layout {

class EventChannel {
 public:
  using Record = std::shared_ptr<const std::string>;
  // Records this subscriber will never see: the backlog moved past them.
  struct Lagged {
    std::uint64_t missed = 0;
  };
  using Item = std::variant<Record, Lagged>;

  class Subscription;

  explicit EventChannel(std::size_t backlog);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Keeps the record and wakes every subscriber. Having none is not an error.
  void send(std::string text);
  // A subscription whose waits run on `executor` (the subscriber's strand).
  std::shared_ptr<Subscription> subscribe(boost::asio::any_io_executor executor);
  std::size_t subscriber_count();

 private:
  friend class Subscription;
  std::mutex mutex_;
  const std::size_t backlog_;
  std::deque<Record> records_;
  std::uint64_t first_seq_ = 0;  // the sequence number of records_.front()
  std::vector<std::weak_ptr<Subscription>> subscribers_;
};

class EventChannel::Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  Subscription(EventChannel& channel, boost::asio::any_io_executor executor, std::uint64_t next);

  // Whether a record or a lag notice waits.
  bool ready();
  // The next record or lag notice, without waiting.
  std::optional<Item> take();
  // Returns when something was sent since the last take() or at `deadline`, whichever is first.
  // Only on the subscription's executor.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend class EventChannel;
  // From any thread: ends the current wait.
  void wake();

  EventChannel& channel_;
  boost::asio::steady_timer timer_;
  std::uint64_t next_seq_;  // guarded by the channel's mutex
  std::atomic<bool> wake_posted_{false};
};

}  // namespace td::layout
