#pragma once

// The limits of fetches made on a caller's behalf that any web page can start (the web-view
// routes of the control API, GET /webview-can-embed and GET /webview-proxy, and the proxy's
// web-view hosts), and the turns those fetches take.
//
// Any web page can send the user's browser to them, so what one fetch may cost is bounded: a few
// run at once, all of them together, on threads of their own; a few more wait a while for their
// turn, the rest are answered 503 at once; every fetch has a connect and a total limit; a relayed
// body streams through a small buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.h"


namespace td::net {

struct CallerFetchLimits {
  // Fetches running at once, every kind together.
  std::size_t running = 4;
  // Callers waiting for a turn; one more is answered at once.
  std::size_t waiting = 32;
  // The longest wait for a turn.
  std::chrono::milliseconds turn_wait{5'000};
  std::chrono::milliseconds connect_limit{4'000};
  // The embedding check's whole fetch.
  std::chrono::milliseconds check_limit{6'000};
  // A relayed fetch's whole exchange, its body streamed to the caller included.
  std::chrono::milliseconds proxy_limit{8'000};
  // A relayed body longer than this is not passed on whole: an answer's, and the body a web-view
  // host's caller sends (the proxy's server answers 413 to a longer one).
  std::size_t proxy_body_limit = 32 * 1024 * 1024;
  // Bytes of a relayed body held between the fetch and the client.
  std::size_t stream_buffer = 256 * 1024;
  // Ports of 127.0.0.1 a test's fixture server listens on, reachable in spite of the address
  // rule (loopback, private and our own addresses are refused). Empty in the program.
  std::vector<std::uint16_t> fixture_ports;
};

// One turn to fetch; released when the last copy goes.
using FetchTurn = std::shared_ptr<void>;

// The turns and the threads of those fetches under one set of limits. The program makes one
// (entry/net_owners.cpp) and hands it to every route and host that fetches for a caller, so the
// limits hold for all of them together.
class CallerFetches {
 public:
  // The fetches' time limits are kept on `clock` as well as by libcurl: the program hands its own.
  explicit CallerFetches(base::Clock& clock, CallerFetchLimits limits = {});
  ~CallerFetches();
  CallerFetches(const CallerFetches&) = delete;
  CallerFetches& operator=(const CallerFetches&) = delete;

  const CallerFetchLimits& limits() const { return limits_; }
  base::Clock& clock() const { return clock_; }

  // A turn, waiting at most turn_wait for one; none when too many wait already or the wait ran
  // out.
  boost::asio::awaitable<FetchTurn> take_turn();

  // Fetches holding a turn now (tests and diagnostics).
  std::size_t turns_held() const;

  // The threads these fetches block on, apart from the blocking pool that the control API's routes
  // answer on: however long the fetches hang, those routes never wait for a thread. As many as
  // the turns there are (at least 4), made when first asked; a fetch runs only once it holds a
  // turn.
  boost::asio::thread_pool& threads();

 private:
  struct State;
  base::Clock& clock_;
  CallerFetchLimits limits_;
  std::unique_ptr<State> state_;
};

}  // namespace td::net
