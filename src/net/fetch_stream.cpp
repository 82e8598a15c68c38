#include "net/fetch_stream.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/async_answer.h"
#include "base/tasks.h"

namespace td::net {
namespace {

using Clock = std::chrono::steady_clock;

// What the transfer's thread and the reader share.
struct Shared {
  std::mutex mutex;
  std::condition_variable space;  // the reader took bytes, or left
  std::deque<std::string> chunks;
  std::size_t buffered = 0;  // bytes in chunks
  std::size_t total = 0;     // body bytes taken from the transfer
  std::optional<ResponseHead> head;
  bool ended = false;  // the transfer is over
  std::optional<HttpFailure> failure;
  std::optional<std::string> body_error;  // a limit of ours ended the body
  bool abandoned = false;                 // nobody reads any more
  std::optional<base::Answer<void>> waiter;

  // Wakes the reader, outside the lock.
  void wake(std::unique_lock<std::mutex>& lock) {
    std::optional<base::Answer<void>> woken = std::move(waiter);
    waiter.reset();
    lock.unlock();
    if (woken) (*woken)();
  }
  void abandon() {
    {
      std::lock_guard lock(mutex);
      abandoned = true;
      chunks.clear();
      buffered = 0;
    }
    space.notify_all();
  }
};

template <class Ready>
boost::asio::awaitable<void> wait_until(const std::shared_ptr<Shared>& shared, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (ready(*shared)) co_return;
    }
    co_await base::await_answer<void>([&](base::Answer<void> answer) {
      std::unique_lock lock(shared->mutex);
      if (ready(*shared)) {
        lock.unlock();
        answer();
        return;
      }
      shared->waiter = std::move(answer);
    });
  }
}

class Stream final : public BodyStream {
 public:
  explicit Stream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Stream() override { shared_->abandon(); }

  boost::asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    co_await wait_until(shared_, [](const Shared& s) { return !s.chunks.empty() || s.ended; });
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->chunks.empty()) {
        current_ = std::move(shared_->chunks.front());
        shared_->chunks.pop_front();
        shared_->buffered -= current_.size();
      } else if (shared_->body_error) {
        co_return std::unexpected(*shared_->body_error);
      } else if (shared_->failure) {
        co_return std::unexpected(shared_->failure->text());
      } else {
        co_return std::string_view{};
      }
    }
    shared_->space.notify_all();
    co_return std::string_view(current_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string current_;
};

void run_transfer(const std::shared_ptr<Shared>& shared, HttpRequest& request, const FetchStreamLimits& limits) {
  const auto deadline =
      request.timeout.count() > 0 ? Clock::now() + request.timeout : Clock::time_point::max();
  request.on_head = [&shared](const ResponseHead& head) {
    std::unique_lock lock(shared->mutex);
    if (shared->abandoned) return false;
    shared->head = head;
    shared->wake(lock);
    return true;
  };
  request.on_body = [&shared, &limits, deadline](std::string_view chunk) {
    std::unique_lock lock(shared->mutex);
    if (shared->total + chunk.size() > limits.body_limit) {
      shared->body_error = fmt::format("response larger than {} bytes", limits.body_limit);
      return false;
    }
    const bool room = shared->space.wait_until(
        lock, deadline, [&] { return shared->abandoned || shared->buffered < limits.buffer_bytes; });
    if (shared->abandoned) return false;
    if (!room) {
      shared->body_error = "the reader did not keep up within the time limit";
      return false;
    }
    shared->total += chunk.size();
    shared->buffered += chunk.size();
    shared->chunks.emplace_back(chunk);
    shared->wake(lock);
    return true;
  };
  auto answer = exchange(request);
  std::unique_lock lock(shared->mutex);
  shared->ended = true;
  if (!answer) shared->failure = std::move(answer.error());
  shared->wake(lock);
}

// Until the reader has the stream: a caller that stops waiting for the head stops the transfer.
struct AbandonUnlessTaken {
  std::shared_ptr<Shared> shared;
  bool taken = false;
  ~AbandonUnlessTaken() {
    if (!taken) shared->abandon();
  }
};

}  // namespace

boost::asio::awaitable<StartedFetch> start_fetch_stream(std::string name, HttpRequest request,
                                                        FetchStreamLimits limits, std::shared_ptr<void> hold,
                                                        boost::asio::thread_pool* threads) {
  auto shared = std::make_shared<Shared>();
  AbandonUnlessTaken guard{shared};
  boost::asio::thread_pool& pool = threads != nullptr ? *threads : base::blocking_pool();
  base::spawn_blocking_on(pool, name, [shared, request = std::move(request), limits, hold = std::move(hold)]() mutable {
    run_transfer(shared, request, limits);
    // The transfer's thread is free from here on.
    hold.reset();
  });
  co_await wait_until(shared, [](const Shared& s) { return s.head.has_value() || s.ended; });
  StartedFetch started;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->head) {
      started.head = shared->head;
    } else {
      if (shared->failure) {
        started.failure = shared->failure;
      } else {
        started.failure.emplace();
        started.failure->message = "no answer";
      }
      if (shared->body_error) started.failure->message = *shared->body_error;
    }
  }
  if (started.head) {
    guard.taken = true;
    started.body = std::make_shared<Stream>(shared);
  }
  co_return started;
}

}  // namespace td::net
