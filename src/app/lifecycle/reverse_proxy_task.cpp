#include "app/lifecycle/reverse_proxy_task.h"

#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/lifecycle/neighbours.h"
#include "base/log.h"
#include "base/reuse_bind_async.h"
#include "base/tasks.h"

namespace td::app {

namespace asio = boost::asio;
using asio::ip::tcp;

ReverseProxyServices& reverse_proxy_services() {
  static ReverseProxyServices services;
  return services;
}

namespace {

asio::awaitable<void> serve(std::uint16_t port) {
  auto& services = reverse_proxy_services();
  services.restore_layout_if_empty();
  auto executor = co_await asio::this_coro::executor;
  auto bound = base::reuse_bind_tcp(executor, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  if (!bound) {
    base::log("Proxy server error: {}", bound.error());
    co_return;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
  const auto local = acceptor->local_endpoint();
  base::log("[proxy] Listening on http://{}:{}", local.address().to_string(), local.port());
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  services.on_stop_request([acceptor, stopped] {
    stopped->store(true);
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->cancel(ignored);
    });
  });
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopped->load()) {
      base::log("[proxy] stopped on request (POST /proxy/restart); the watchdog rebinds it");
      co_return;
    }
    if (error) {
      base::log("[proxy] accept failed ({}); still listening", error.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(250));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (services.handle_connection) {
      asio::post(executor, [socket = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
        reverse_proxy_services().handle_connection(std::move(*socket));
      });
    } else {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }
}

}  // namespace

void start_reverse_proxy_task(std::uint16_t port) { base::spawn_task("reverse-proxy", serve(port)); }

}  // namespace td::app
