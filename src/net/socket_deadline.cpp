#include "net/socket_deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::net {

namespace asio = boost::asio;

SocketDeadline::SocketDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand)
    : socket_(socket), timer_(strand) {}

base::TimePoint SocketDeadline::now() {
  // Direct: the limits end by an asio timer on the machine's steady clock, which no handed clock moves.
  return std::chrono::steady_clock::now();
}

void SocketDeadline::limit(std::chrono::milliseconds limit) {
  until(limit.count() > 0 ? now() + limit : base::TimePoint::max());
}

void SocketDeadline::until(base::TimePoint due) {
  due_ = due;
  if (due_ < armed_) {
    // Sooner than the timer would wake: re-arm it (this ends the wait in progress).
    armed_ = due_;
    timer_.expires_at(armed_);
  }
}

asio::awaitable<void> SocketDeadline::watch() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!stopped_) {
    timer_.expires_at(armed_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_ || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
    if (due_ <= now()) {
      expired_ = true;
      due_ = base::TimePoint::max();
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
    // Woken before the limit in force (it moved later, or was re-armed): wait for it.
    armed_ = due_;
  }
}

void SocketDeadline::stop() {
  stopped_ = true;
  timer_.cancel();
}

}  // namespace td::net
