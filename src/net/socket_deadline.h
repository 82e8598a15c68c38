#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"

// A time limit on everything a connection waits for, that costs no timer operation per request:
// moving the limit only writes a time; the one timer is re-armed when it fires early (or when a
// limit comes sooner than the armed one). When the limit in force has passed, the socket is
// closed, which ends the connection's pending read or write.
//
// Everything here, watch() included, runs on the connection's own strand.

namespace td::net {

class SocketDeadline {
 public:
  // The strand is the connection's: watch() runs on it, and so does everything that moves the limit.
  SocketDeadline(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& strand);

  // The socket closes once `limit` from now has passed; zero or less: no limit.
  void limit(std::chrono::milliseconds limit);
  // The socket closes at `due` (base::TimePoint::max(): never).
  void until(base::TimePoint due);
  void clear() { until(base::TimePoint::max()); }
  base::TimePoint due() const { return due_; }
  // The time the limits are measured on: the timer's.
  static base::TimePoint now();
  // The socket was closed because the limit passed.
  bool expired() const { return expired_; }

  // Watches until stop().
  boost::asio::awaitable<void> watch();
  void stop();

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer timer_;
  base::TimePoint due_ = base::TimePoint::max();
  base::TimePoint armed_ = base::TimePoint::max();
  bool expired_ = false;
  bool stopped_ = false;
};

}  // namespace td::net
