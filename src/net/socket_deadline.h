#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

// A time limit on everything a connection waits for, that costs no timer operation per request:
// moving the limit only writes a time; the one timer is re-armed when it fires early (or when a
// limit comes sooner than the armed one). When the limit in force has passed, the socket is
// closed, which ends the connection's pending read or write.
//
// Everything here, watch() included, runs on the connection's own strand.

namespace td::net {

class SocketDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The strand is the connection's: watch() runs on it, and so does everything that moves the limit.
  SocketDeadline(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& strand);

  // The socket closes once `limit` from now has passed; zero or less: no limit.
  void limit(std::chrono::milliseconds limit);
  // The socket closes at `due` (Clock::time_point::max(): never).
  void until(Clock::time_point due);
  void clear() { until(Clock::time_point::max()); }
  Clock::time_point due() const { return due_; }
  // The socket was closed because the limit passed.
  bool expired() const { return expired_; }

  // Watches until stop().
  boost::asio::awaitable<void> watch();
  void stop();

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool expired_ = false;
  bool stopped_ = false;
};

}  // namespace td::net
