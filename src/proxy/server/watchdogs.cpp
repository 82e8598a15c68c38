/*
 * Runs two probe loops as coroutines that sleep, probe and count consecutive misses, a good probe
 * setting the count back to zero. The supervisor's probe is a bare connection that must end at
 * this process's own listener, and its misses lead first to rebinds through the caller's start,
 * then to giving up. The port watch needs an HTTP answer and has no rebind step. The counters live
 * in each coroutine, so the loops share no state.
 */
#include "proxy/server/watchdogs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "net/cloexec_socket.h"
#include "net/loopback_judge.h"
#include "net/port_probe.h"
#include "proxy/server/proxy_server.h"

namespace td::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(use_tuple);
}

}  // namespace

bool proxy_watchdog_should_rebind(std::uint32_t misses) { return misses >= 2; }

namespace {

// Connects and judges the very connection: its other end must be a listener of this process (the
// proxy's own socket). Another account that bound the port after a stop answers there too, and
// must not pass for the proxy being alive.
asio::awaitable<bool> connect_to_own(tcp::socket& socket, std::uint16_t port) {
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (ec) co_return false;
  co_return co_await net::reached_own_listener(socket, "[proxy] watchdog:");
}

}  // namespace

asio::awaitable<bool> port_answers(std::uint16_t port, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto socket = net::open_cloexec(executor, tcp::v4());
  if (!socket) co_return false;
  asio::steady_timer timer(executor, limit);
  // Whichever ends first cancels the other, and both have finished before the socket is closed
  // below. A refused connection also ends the race, with index 0 and false, so the index alone
  // does not prove an answer.
  auto first = co_await (connect_to_own(*socket, port) || timer.async_wait(use_tuple));
  const bool ours = first.index() == 0 && std::get<0>(first);
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return ours;
}

asio::awaitable<void> supervise_proxy_server(std::uint16_t probed, std::uint16_t bind_port,
                                             std::function<void(std::uint16_t)> start, std::function<void()> give_up,
                                             WatchdogTiming timing) {
  start(bind_port);
  std::uint32_t misses = 0;
  std::uint32_t rebinds = 0;
  for (;;) {
    co_await pause(timing.probe_interval);
    if (co_await port_answers(probed, timing.probe_limit)) {
      misses = 0;
      rebinds = 0;
      continue;
    }
    ++misses;
    if (!proxy_watchdog_should_rebind(misses)) continue;
    // Tested before the increment, so three rebinds are allowed. With no good probe, misses 2, 4
    // and 6 each rebind and miss 8 gives up.
    if (rebinds > 2) {
      base::log("[proxy] watchdog: :{} still dead after {} rebinds, restarting Tessaren", probed, rebinds);
      give_up();
      co_return;
    }
    ++rebinds;
    base::log("[proxy] watchdog: :{} not answering, rebinding the proxy (attempt {})", probed, rebinds);
    // This only posts the stop to the listeners' strand. The pause gives the old server task time
    // to end and leave its port to be resumed; a start that came sooner could find the port still
    // held.
    request_proxy_restart();
    co_await pause(timing.rebind_pause);
    start(bind_port);
    // The new listener gets two fresh probes, while the rebind count stays until a probe succeeds.
    misses = 0;
  }
}

asio::awaitable<void> watch_port(std::string label, std::uint16_t port, std::uint32_t max_misses,
                                 std::function<void()> give_up, WatchdogTiming timing) {
  std::uint32_t misses = 0;
  for (;;) {
    co_await pause(timing.probe_interval);
    if (co_await net::http_port_answers(port, timing.probe_limit)) {
      misses = 0;
      continue;
    }
    ++misses;
    base::log("[watchdog] {} :{} not answering ({}/{})", label, port, misses, max_misses);
    // Counted before the test: a limit of 3 gives up at the third miss in a row, and 0 acts like
    // 1.
    if (misses >= max_misses) {
      give_up();
      co_return;
    }
  }
}

}  // namespace td::proxy
