#include "control/control_server.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/dirs.h"
#include "base/log.h"
#include "control/ai_threads_hints.h"
#include "control/discovery_listener.h"
#include "control/front_door.h"
#include "control/route_keys.h"
#include "net/io_threads.h"
#include "net/loopback_listen.h"

namespace td::control {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The routes that take more than JSON messages: files injected into the workspace arrive as
// base64 inside their JSON body.
std::optional<std::uint64_t> route_body_limit(const net::Request& request) {
  if (request.path() == keys::kPostFilesInject.path) return kUploadBodyBytes;
  return std::nullopt;
}

void remove_stale_recording_marker(const std::filesystem::path& marker) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(marker, ec);
  if (ec) return;
  base::log(
      "[recorder] stale recording-active.json at startup (TD died mid-recording?), removing; the take's temp mp4 (if "
      "any) was never finalized and is lost");
  std::filesystem::remove(marker, ec);
}

}  // namespace

asio::awaitable<net::HandlerResult> serve_control_request(net::Request request, SharedApp app, RouteDispatcher routes) {
  std::string path(request.path());
  DispatchResult result = co_await handle_control(std::move(request), std::move(app), routes);
  if (!result) co_return std::unexpected(result.error());
  if (path.starts_with("/ai-threads")) co_return ai_threads_enrich_hints(path, std::move(*result));
  co_return std::move(*result);
}

ControlServer::ControlServer(SharedApp app, ControlServerOptions options)
    : app_(std::move(app)), options_(std::move(options)) {}

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(SharedApp app,
                                                                               ControlServerOptions options) {
  std::unique_ptr<ControlServer> server(new ControlServer(std::move(app), std::move(options)));
  try {
    server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return server;
}

ControlServer::~ControlServer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void ControlServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  changed_.notify_all();
}

std::optional<std::uint16_t> ControlServer::wait_bound() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return bound_.has_value(); });
  return *bound_;
}

std::optional<std::uint16_t> ControlServer::wait_discovery() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return discovery_.has_value(); });
  return *discovery_;
}

void ControlServer::set_bound(std::optional<std::uint16_t> port) {
  {
    std::lock_guard lock(mutex_);
    if (!bound_) bound_ = port;
  }
  changed_.notify_all();
}

void ControlServer::set_discovery(std::optional<std::uint16_t> port) {
  {
    std::lock_guard lock(mutex_);
    if (!discovery_) discovery_ = port;
  }
  changed_.notify_all();
}

void ControlServer::run() {
  // Two threads, an event loop each, and a connection stays on one: with one loop for both, a
  // socket that turned readable on one thread could be served on the other, and a thread was
  // woken to go on watching, at a cost near that of a request itself.
  std::vector<std::unique_ptr<net::IoThreads>> runtime;
  try {
    for (int i = 0; i < 2; ++i) runtime.push_back(std::make_unique<net::IoThreads>(1));
  } catch (const std::exception& e) {
    base::log("[control] Failed to build control API runtime: {}", e.what());
    set_bound(std::nullopt);
    set_discovery(std::nullopt);
    return;
  }
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto connection_threads = [&runtime, next]() -> asio::any_io_executor {
    return runtime[next->fetch_add(1, std::memory_order_relaxed) % runtime.size()]->executor();
  };
  asio::co_spawn(asio::make_strand(runtime.front()->executor()), routine(std::move(connection_threads)),
                 [this](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        base::log("[control] server routine failed: {}", e.what());
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(mutex_);
      routine_ended_ = true;
    }
    changed_.notify_all();
  });
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_requested_ || routine_ended_; });
  }
  // Dropping the run time ends every connection and the discovery responder with it: every
  // loop stops before any is destroyed, since a connection's strand may sit on either.
  for (auto& loop : runtime) loop->stop();
  runtime.clear();
  set_bound(std::nullopt);
  set_discovery(std::nullopt);
}

asio::awaitable<void> ControlServer::routine(std::function<asio::any_io_executor()> connection_threads) {
  auto executor = co_await asio::this_coro::executor;

  remove_stale_recording_marker(options_.recording_marker.empty() ? base::dirs_path_pub("recording-active.json")
                                                                  : options_.recording_marker);

  // One discovery responder per process: when the application's listener already answers on
  // the well-known port, a second one here would only take the next candidate.
  if (const std::uint16_t held = discovery_listener_port(); held != 0) {
    set_discovery(held);
  } else {
    asio::co_spawn(executor,
                   run_discovery_responder(options_.discovery, [this](std::optional<std::uint16_t> port) {
                     set_discovery(port);
                   }),
                   asio::detached);
  }

  // Both loopback families: a page or an agent that names the API "localhost" reaches [::1] first,
  // and a port whose other family another account holds is not used (the failure names it).
  const std::string address_text = fmt::format("127.0.0.1:{}", options_.port);
  std::optional<net::LoopbackAcceptors> acceptors;
  for (int attempt = 1; attempt <= options_.bind_attempts; ++attempt) {
    auto bound = net::bind_loopback(executor, options_.port);
    if (bound) {
      if (attempt > 1) base::log("[control] bound {} on attempt {}", address_text, attempt);
      acceptors.emplace(std::move(*bound));
      break;
    }
    base::log("[control] bind {} attempt {}/{} failed: {}: retrying", address_text, attempt, options_.bind_attempts,
              bound.error().text());
    asio::steady_timer pause(executor, options_.bind_retry_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!acceptors) {
    base::log("[control] GAVE UP binding {} after {} attempts, control API DOWN; restart TD", address_text,
              options_.bind_attempts);
    set_bound(std::nullopt);
    co_return;
  }

  const std::uint16_t port = acceptors->port;
  base::log("[control] AI control API on http://127.0.0.1:{} (build 2026-05-22T13)", port);
  set_bound(port);

  auto server = std::make_shared<net::Server>();
  server->options.limits = options_.limits;
  server->options.access = options_.access;
  server->options.log_tag = "[control]";
  server->options.body_limit_for = route_body_limit;
  server->handler = [app = app_, routes = options_.routes](net::Request request) {
    return serve_control_request(std::move(request), app, routes);
  };

  net::AcceptLoopOptions loop;
  loop.connection_threads = std::move(connection_threads);
  loop.accept_error_pause = options_.accept_error_pause;
  loop.on_accept_error = [](const std::string& error) { base::log("[control] Accept error: {}", error); };
  loop.on_connection_error = [](const net::ConnectionError& error) {
    if (error.code != net::ConnectionErrorCode::peer_closed) base::log("[control] Error: {}", error.text);
  };
  co_await net::accept_loop(*acceptors, std::move(server), std::move(loop));
}

}  // namespace td::control
