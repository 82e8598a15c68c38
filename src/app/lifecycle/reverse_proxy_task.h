#pragma once

// The reverse-proxy server task: binds 127.0.0.1 at the proxy port and hands every connection
// to the proxy's connection handler until the proxy asks it to stop. The supervisor restarts it.

#include <cstdint>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

namespace td::app {

struct ReverseProxyServices {
  std::function<void()> restore_layout_if_empty = [] {};
  // Serves one connection (from a task of its own). Default: not available, the socket closes.
  std::function<void(boost::asio::ip::tcp::socket)> handle_connection;
  // Registers what the proxy calls when it is asked to stop listening (POST /proxy/restart).
  std::function<void(std::function<void()> stop)> on_stop_request = [](std::function<void()>) {};
};
ReverseProxyServices& reverse_proxy_services();

// Starts the task on the shared run time.
void start_reverse_proxy_task(std::uint16_t port);

}  // namespace td::app
