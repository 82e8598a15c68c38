#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/port_config.h"
#include "net/http_server.h"
#include "net/io_threads.h"

// The application's well-known discovery address, 127.0.0.1:47080: local tools learn this
// instance's ports there without reading its files. It starts early in the run, before the
// control API, so the control API's own responder normally takes its next candidate.

namespace td::control {

struct DiscoveryListenerOptions {
  std::uint16_t port = 47080;
  // The port set of each answer; empty: base::get_runtime_ports().
  std::function<base::PortConfig()> ports;
  net::AccessPolicy access;
  net::ServerLimits limits;
};

// The answer document: the live ports, the defaults, which ports moved, the control URL.
std::string discovery_listener_answer(const base::PortConfig& ports);

class DiscoveryListener {
 public:
  // Binds and starts serving on a thread of its own. A bind failure is logged and returned.
  static std::expected<std::unique_ptr<DiscoveryListener>, std::string> start(DiscoveryListenerOptions options = {});
  std::uint16_t port() const { return port_; }
  void stop() { threads_.stop(); }

 private:
  DiscoveryListener() : threads_(1) {}
  net::IoThreads threads_;
  std::uint16_t port_ = 0;
};

// The application's start: the listener on 47080 for the rest of the process.
std::expected<void, std::string> start_discovery_listener();

// The port start_discovery_listener() serves on in this process, 0 when it did not start (or
// could not bind): the control server then starts no responder of its own while it is non-zero.
std::uint16_t discovery_listener_port();

}  // namespace td::control
