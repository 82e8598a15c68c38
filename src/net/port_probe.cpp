/*
 * Connects to a loopback port, checks who listens there, sends one GET and reads back the first
 * line, all raced against a timer. Each step starts only after the one before it succeeded, so no
 * request goes out until the listener check has passed. A failed connect, write or read and a
 * lapsed limit all come out as false.
 */
#include "net/port_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/cloexec_socket.h"
#include "net/loopback_judge.h"

namespace td::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> ask(tcp::socket& socket, std::uint16_t port, const std::string& path) {
  auto [connect_ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, use_tuple);
  if (connect_ec) co_return false;
  // The server must be this process's own: another account that took the port answers as well.
  if (!co_await reached_own_listener(socket, "[watchdog]")) co_return false;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (write_ec) co_return false;
  std::string answer;
  auto [read_ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(answer), "\r\n", use_tuple);
  // The status code is not looked at: a 404 or 500 still proves that the server answers.
  co_return !read_ec && answer.starts_with("HTTP/1.");
}

}  // namespace

asio::awaitable<bool> http_port_answers(std::uint16_t port, std::chrono::milliseconds limit, std::string path) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto socket = open_cloexec(executor, tcp::v4());
  if (!socket) co_return false;
  asio::steady_timer timer(executor, limit);
  // The side that finishes first cancels the other, and this resumes only when both have ended, so
  // the socket and path that ask holds by reference outlive it. Index 0 is ask, index 1 the timer.
  auto outcome = co_await (ask(*socket, port, path) || timer.async_wait(use_tuple));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace td::net
