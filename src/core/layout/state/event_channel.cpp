/*
 * Keeps the latest records in one deque that all subscribers share, while each subscriber holds
 * just the sequence number of the record it wants next. Sending appends, trims to the backlog and
 * then wakes; a subscriber takes until nothing is left and waits again. The channel's mutex guards
 * the deque, its first number and every position. Subscriptions hold a plain reference to the
 * channel, so it must outlive them.
 */
#include "core/layout/state/event_channel.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::layout {

namespace asio = boost::asio;

EventChannel::EventChannel(std::size_t backlog) : backlog_(backlog) {}

void EventChannel::send(std::string text) {
  auto record = std::make_shared<const std::string>(std::move(text));
  std::vector<std::shared_ptr<Subscription>> woken;
  {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    // Dropping the front moves first_seq_ on with it, so a record keeps its number for life. With
    // a backlog of 3, five sends leave records 2 to 4 and first_seq_ at 2.
    if (records_.size() > backlog_) {
      records_.pop_front();
      ++first_seq_;
    }
    std::erase_if(subscribers_, [](const std::weak_ptr<Subscription>& s) { return s.expired(); });
    for (const auto& weak : subscribers_) {
      if (auto subscriber = weak.lock()) woken.push_back(std::move(subscriber));
    }
  }
  // Woken after the mutex is released, so posting holds up no other sender or reader.
  for (const auto& subscriber : woken) subscriber->wake();
}

std::shared_ptr<EventChannel::Subscription> EventChannel::subscribe(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  auto subscription =
      std::make_shared<Subscription>(*this, std::move(executor), first_seq_ + static_cast<std::uint64_t>(records_.size()));
  std::erase_if(subscribers_, [](const std::weak_ptr<Subscription>& s) { return s.expired(); });
  subscribers_.push_back(subscription);
  return subscription;
}

std::size_t EventChannel::subscriber_count() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(subscribers_.begin(), subscribers_.end(), [](const auto& s) { return !s.expired(); }));
}

EventChannel::Subscription::Subscription(EventChannel& channel, asio::any_io_executor executor, std::uint64_t next)
    : channel_(channel), timer_(std::move(executor)), next_seq_(next) {}

bool EventChannel::Subscription::ready() {
  std::lock_guard lock(channel_.mutex_);
  return next_seq_ < channel_.first_seq_ + channel_.records_.size();
}

std::optional<EventChannel::Item> EventChannel::Subscription::take() {
  std::lock_guard lock(channel_.mutex_);
  if (next_seq_ < channel_.first_seq_) {
    // A subscriber still at 0 when first_seq_ is 2 is told it missed 2, and its next take()
    // returns record 2.
    const std::uint64_t missed = channel_.first_seq_ - next_seq_;
    next_seq_ = channel_.first_seq_;
    return Item{Lagged{missed}};
  }
  const std::uint64_t end = channel_.first_seq_ + channel_.records_.size();
  if (next_seq_ >= end) return std::nullopt;
  Record record = channel_.records_[static_cast<std::size_t>(next_seq_ - channel_.first_seq_)];
  ++next_seq_;
  return Item{std::move(record)};
}

asio::awaitable<void> EventChannel::Subscription::wait_until(std::chrono::steady_clock::time_point deadline) {
  // A wake that ran before this wait cancelled nothing, so a record already there has to be
  // noticed here.
  if (ready()) co_return;
  timer_.expires_at(deadline);
  // Cancelled by wake(), or expired at the deadline: the caller looks again either way.
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void EventChannel::Subscription::wake() {
  // One wake on its way is enough: the subscriber takes everything that is there when it runs.
  if (wake_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(timer_.get_executor(), [self = weak_from_this()] {
    auto subscription = self.lock();
    if (!subscription) return;
    // An exchange, not a store: it reads what a sender that skipped posting wrote, so that
    // sender's record is visible to the subscriber this wakes.
    subscription->wake_posted_.exchange(false, std::memory_order_acq_rel);
    subscription->timer_.cancel();
  });
}

}  // namespace td::layout
