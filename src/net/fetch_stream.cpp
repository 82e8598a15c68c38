#include "net/fetch_stream.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/async_answer.h"
#include "base/tasks.h"

namespace td::net {
namespace {

// What the transfer's thread, the reader of the answer and the feeder of the request body share.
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

  // The request body on its way to the transfer.
  std::condition_variable upload_ready;  // a piece came, the body ended or failed, or all left
  std::deque<std::string> upload;
  std::size_t upload_offset = 0;    // bytes of upload.front() already sent
  std::size_t upload_buffered = 0;  // bytes waiting in upload
  bool upload_ended = false;
  std::optional<std::string> upload_error;
  std::optional<base::Answer<void>> feeder;

  // The transfer takes no more of the request body.
  bool takes_no_more() const { return ended || abandoned || (head && head->status >= 300); }

  // Wakes the reader and the feeder, outside the lock.
  void wake(std::unique_lock<std::mutex>& lock) {
    std::optional<base::Answer<void>> woken = std::move(waiter);
    std::optional<base::Answer<void>> fed = std::move(feeder);
    waiter.reset();
    feeder.reset();
    lock.unlock();
    if (woken) (*woken)();
    if (fed) (*fed)();
  }
  void abandon() {
    std::unique_lock lock(mutex);
    abandoned = true;
    chunks.clear();
    buffered = 0;
    upload.clear();
    upload_buffered = 0;
    space.notify_all();
    upload_ready.notify_all();
    wake(lock);
  }
};

using Waiter = std::optional<base::Answer<void>> Shared::*;

template <class Ready>
boost::asio::awaitable<void> wait_until(const std::shared_ptr<Shared>& shared, Waiter slot, Ready ready) {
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
      (*shared).*slot = std::move(answer);
    });
  }
}

// Hands the request body to the transfer piece by piece, reading the next only while fewer than
// `room` bytes wait; ends at the body's end, at its error, or once the transfer takes no more.
boost::asio::awaitable<void> feed(std::shared_ptr<Shared> shared, BodyPieces next, std::size_t room) {
  for (;;) {
    co_await wait_until(shared, &Shared::feeder,
                        [room](const Shared& s) { return s.takes_no_more() || s.upload_buffered < room; });
    {
      std::lock_guard lock(shared->mutex);
      if (shared->takes_no_more()) co_return;
    }
    auto piece = co_await next();
    const bool last = !piece || piece->empty();
    {
      std::lock_guard lock(shared->mutex);
      if (!piece) {
        // Reading stopped because the transfer went on without it is no failure of the body.
        if (!shared->takes_no_more()) shared->upload_error = piece.error();
      } else if (piece->empty()) {
        shared->upload_ended = true;
      } else {
        shared->upload_buffered += piece->size();
        shared->upload.push_back(std::move(*piece));
      }
    }
    shared->upload_ready.notify_all();
    if (last) co_return;
  }
}

class Stream final : public BodyStream {
 public:
  explicit Stream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Stream() override { shared_->abandon(); }

  boost::asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    co_await wait_until(shared_, &Shared::waiter, [](const Shared& s) { return !s.chunks.empty() || s.ended; });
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

void run_transfer(const std::shared_ptr<Shared>& shared, HttpRequest& request, const FetchStreamLimits& limits,
                  bool fed, const base::Clock& clock) {
  const auto deadline = request.timeout.count() > 0 ? clock.now() + request.timeout : base::TimePoint::max();
  if (fed) {
    request.body.clear();
    request.read_body = [&shared, &clock, deadline](char* buffer, std::size_t size) -> std::optional<std::size_t> {
      std::unique_lock lock(shared->mutex);
      // A moment's wait, no longer: the answer may be coming meanwhile (a refusal before the body).
      const auto until = std::min(deadline, clock.now() + std::chrono::milliseconds(5));
      const bool ready = shared->upload_ready.wait_until(lock, until, [&] {
        return shared->abandoned || shared->upload_error || shared->upload_ended || !shared->upload.empty();
      });
      if (shared->abandoned || shared->upload_error) return std::nullopt;
      if (!ready && clock.now() < deadline) return kBodyNotYet;
      if (!ready) {
        shared->upload_error = "the request body did not come within the time limit";
        return std::nullopt;
      }
      if (shared->upload.empty()) return 0;  // the body's end
      const std::string& front = shared->upload.front();
      const std::size_t n = std::min(size, front.size() - shared->upload_offset);
      std::memcpy(buffer, front.data() + shared->upload_offset, n);
      shared->upload_offset += n;
      shared->upload_buffered -= n;
      if (shared->upload_offset == front.size()) {
        shared->upload.pop_front();
        shared->upload_offset = 0;
      }
      shared->wake(lock);  // room for the next piece
      return n;
    };
  }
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
  shared->upload_ready.notify_all();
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

boost::asio::awaitable<StartedFetch> start_fetch_stream(std::string name, const base::Clock& clock,
                                                        HttpRequest request, FetchStreamLimits limits,
                                                        std::shared_ptr<void> hold,
                                                        boost::asio::thread_pool* threads, BodyPieces request_body) {
  auto shared = std::make_shared<Shared>();
  AbandonUnlessTaken guard{shared};
  boost::asio::thread_pool& pool = threads != nullptr ? *threads : base::blocking_pool();
  const bool fed = static_cast<bool>(request_body);
  base::spawn_blocking_on(pool, name,
                          [shared, &clock, request = std::move(request), limits, hold = std::move(hold),
                           fed]() mutable {
                            run_transfer(shared, request, limits, fed, clock);
                            // The transfer's thread is free from here on.
                            hold.reset();
                          });
  if (fed) {
    // A read of the body that waits for the caller while the transfer has gone on without it is
    // cancelled: the rest of the body stays unread.
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (feed(shared, std::move(request_body), limits.buffer_bytes) ||
              wait_until(shared, &Shared::waiter, [](const Shared& s) { return s.takes_no_more(); }));
  }
  co_await wait_until(shared, &Shared::waiter, [](const Shared& s) { return s.head.has_value() || s.ended; });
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
      started.request_body_error = shared->upload_error;
      // The time ran out while the caller's body was still coming.
      if (fed && !shared->upload_ended && !shared->upload_error && started.failure->kind == HttpFailure::Kind::timed_out) {
        started.request_body_error = "the request body did not come within the time limit";
      }
    }
  }
  if (started.head) {
    guard.taken = true;
    started.body = std::make_shared<Stream>(shared);
  }
  co_return started;
}

}  // namespace td::net
