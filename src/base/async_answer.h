#pragma once

// The bridge between work that answers through a callback, on whatever thread it runs (a GTK
// main-loop job, a blocking-pool job, a web view's evaluation), and a coroutine that awaits that
// answer without holding a thread.
//
//   auto value = co_await base::await_answer<int>([](base::Answer<int> answer) {
//     start_something([answer](int v) { answer(v); });
//   });
//
// The coroutine resumes on its own executor. Cancelling it (a time limit, a dropped request)
// ends the wait at once with operation_aborted; an answer that comes later is dropped. When the
// last copy of an Answer goes away unanswered, the wait ends with an error instead of hanging.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace td::base {

namespace detail {

template <class T>
using AnswerValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The waiting side of one answer, whatever its completion handler.
template <class T>
class PendingAnswer {
 public:
  virtual ~PendingAnswer() = default;
  // Ends the wait with this outcome unless it has ended already; true when this call ended it.
  virtual bool finish(std::exception_ptr error, std::optional<AnswerValue<T>> value) = 0;
  virtual bool finished() = 0;
};

template <class T, class Handler>
class PendingAnswerFor final : public PendingAnswer<T> {
 public:
  explicit PendingAnswerFor(Handler handler) : handler_(std::move(handler)) {}

  bool finish(std::exception_ptr error, std::optional<AnswerValue<T>> value) override {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return false;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto executor = boost::asio::get_associated_executor(*handler);
    boost::asio::post(executor, [handler = std::move(*handler), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
    return true;
  }

  bool finished() override {
    std::lock_guard lock(mutex_);
    return !handler_.has_value();
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

template <class T>
struct AnswerToken {
  explicit AnswerToken(std::shared_ptr<PendingAnswer<T>> p) : pending(std::move(p)) {}
  AnswerToken(const AnswerToken&) = delete;
  AnswerToken& operator=(const AnswerToken&) = delete;
  ~AnswerToken() {
    pending->finish(std::make_exception_ptr(std::runtime_error("the operation ended without an answer")),
                    std::nullopt);
  }
  std::shared_ptr<PendingAnswer<T>> pending;
};

}  // namespace detail

// The sending side of one awaited answer. Copies share it; the first answer (or failure) wins
// and the rest do nothing. Any thread may answer.
template <class T>
class Answer {
 public:
  explicit Answer(std::shared_ptr<detail::PendingAnswer<T>> pending)
      : token_(std::make_shared<detail::AnswerToken<T>>(std::move(pending))) {}

  // True when this call delivered the answer (the wait had not ended yet).
  bool operator()(detail::AnswerValue<T> value) const
    requires(!std::is_void_v<T>)
  {
    return token_->pending->finish(nullptr, std::move(value));
  }
  bool operator()() const
    requires std::is_void_v<T>
  {
    return token_->pending->finish(nullptr, std::monostate{});
  }
  bool fail(std::exception_ptr error) const { return token_->pending->finish(error, std::nullopt); }

  // The wait has ended (answered, failed, cancelled): an answer now would be dropped.
  bool settled() const { return token_->pending->finished(); }

 private:
  std::shared_ptr<detail::AnswerToken<T>> token_;
};

// Runs fn and answers its result, or fails with its exception.
template <class T, class Fn>
void answer_with(const Answer<T>& answer, Fn& fn) {
  try {
    if constexpr (std::is_void_v<T>) {
      fn();
      answer();
    } else {
      answer(fn());
    }
  } catch (...) {
    answer.fail(std::current_exception());
  }
}

// Calls start with the Answer of a new wait, then suspends the calling coroutine until that
// answer (its value, or its failure rethrown here), a cancellation, or the answer's loss.
template <class T, class Start>
boost::asio::awaitable<T> await_answer(Start start) {
  using Value = detail::AnswerValue<T>;
  auto initiate = [](auto handler, Start start) {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<detail::PendingAnswerFor<T, Handler>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<detail::PendingAnswer<T>>(pending)](boost::asio::cancellation_type) {
        if (auto waiting = weak.lock()) {
          waiting->finish(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                          std::nullopt);
        }
      });
    }
    Answer<T> answer(std::move(pending));
    try {
      start(answer);
    } catch (...) {
      answer.fail(std::current_exception());
    }
  };
  [[maybe_unused]] std::optional<Value> value =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<Value>)>(
          initiate, boost::asio::use_awaitable, std::move(start));
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace td::base
