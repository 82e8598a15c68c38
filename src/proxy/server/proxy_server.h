#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_server.h"
#include "core/proxy/response/live_port.h"
#include "proxy/router.h"

// The proxy's listeners on both loopback families (127.0.0.1 and [::1]) at the proxy port. Each
// accepted connection is served in a task of its own (keep-alive, WebSocket take-over) through the
// proxy's guard and router; the listeners end only when they are asked to stop (POST
// /proxy/restart, or the supervisor before it rebinds) or when either family cannot be bound.
// Connections accepted before a stop run to their end.

namespace td::proxy {


// Stops every listener waiting for connections at this moment: from then on its port refuses
// connections. A port the server was started on by its number stays bound to this process, so
// that no other account can take it meanwhile, and the next start on it listens there again; one
// the system picked is closed. Nothing else is remembered: a listener started afterwards is not
// affected. Safe from any thread.
void request_proxy_restart();

// Where each new connection runs. The program's are the next of the proxy's own threads, one event
// loop each, so that a connection and its upstream exchanges stay on one thread; a test that must
// hold a connection's thread hands in threads of its own.
struct ConnectionThreads {
  std::function<boost::asio::any_io_executor()> next;
};
// The proxy's own threads, made at the first call and kept for the rest of the process.
ConnectionThreads proxy_connection_threads();

// Binds and serves until stopped, each connection on the next of `threads`. A bind failure is
// logged ("Proxy server error: ...") and ends the task at once; the supervisor notices the dead
// port. on_listening (tests) gets the bound port once the listener takes connections. The router's
// forwarders work with `options` (the program's are the defaults).
boost::asio::awaitable<void> start_proxy_server(std::uint16_t port,
                                                std::function<void(std::uint16_t)> on_listening = {},
                                                ConnectionThreads threads = proxy_connection_threads(),
                                                RouterOptions options = {});

// The server every connection of one listener runs under: the peer check, limits, keep-alive,
// and the handler (the proxy's Host and Origin guard, then the router with `options`).
std::shared_ptr<const net::Server> proxy_http_server(RouterOptions options = {});

}  // namespace td::proxy
