#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "control/discovery_responder.h"
#include "control/dispatch.h"
#include "net/http_server.h"

// The local control API: one HTTP/1 server on both loopback families (127.0.0.1 and [::1]) at the
// control port, on a thread of its own with a private run time of exactly two workers. Every
// request goes to the control dispatch slot; answers to /ai-threads paths get their `_hints`.
// Request bodies are bounded for JSON, except on the file upload route.

namespace td::control {

// The body limit of the one route that takes files (every other route takes JSON messages of
// at most limits.body_bytes).
inline constexpr std::uint64_t kUploadBodyBytes = 256ull * 1024 * 1024;

struct ControlServerOptions {
  std::uint16_t port = 47084;  // on 127.0.0.1 and [::1]; 0 binds a port the system picks
  int bind_attempts = 8;
  std::chrono::milliseconds bind_retry_pause{700};
  std::chrono::milliseconds accept_error_pause{250};
  DiscoveryResponderOptions discovery;
  net::ServerLimits limits;
  net::AccessPolicy access;
  // A native screen recording's marker left by a run that died; empty: recording-active.json in
  // the configuration directory.
  std::filesystem::path recording_marker;
  // Who answers the requests the front door passes on: the route table of this build.
  RouteDispatcher routes;
};

// Each request: the front door's answer with `routes` behind it, with AI-threads hints added for
// /ai-threads paths. A server-level error ends the connection without an answer.
boost::asio::awaitable<net::HandlerResult> serve_control_request(net::Request request, SharedApp app,
                                                                 RouteDispatcher routes = {});

class ControlServer {
 public:
  // Starts the server thread; an error only when the thread cannot be created.
  static std::expected<std::unique_ptr<ControlServer>, std::string> start(SharedApp app,
                                                                         ControlServerOptions options = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Blocks until binding the control port ended: the bound port, or nothing when it gave up.
  std::optional<std::uint16_t> wait_bound();
  // Blocks until the discovery responder's binding ended: its port, or nothing.
  std::optional<std::uint16_t> wait_discovery();
  // Ends the server: its run time is dropped with every connection and the responder.
  void stop();

 private:
  ControlServer(SharedApp app, ControlServerOptions options);
  void run();
  // `connection_threads` gives the threads of the next connection.
  boost::asio::awaitable<void> routine(std::function<boost::asio::any_io_executor()> connection_threads);
  void set_bound(std::optional<std::uint16_t> port);
  void set_discovery(std::optional<std::uint16_t> port);

  SharedApp app_;
  ControlServerOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_requested_ = false;
  bool routine_ended_ = false;
  std::optional<std::optional<std::uint16_t>> bound_;
  std::optional<std::optional<std::uint16_t>> discovery_;
  std::thread thread_;
};

}  // namespace td::control
