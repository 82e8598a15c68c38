#include "proxy/server/proxy_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "layout/layout.h"
#include "net/cloexec_socket.h"
#include "net/io_threads.h"
#include "net/loopback_listen.h"
#include "proxy/outward/webview_hosts.h"
#include "proxy/proxy_guard.h"
#include "core/proxy/response/live_port.h"
#include "proxy/router.h"

namespace td::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One bound listener: one loopback family of the proxy port. Its acceptor is touched only on its
// strand.
struct Listener {
  Strand strand;
  tcp::acceptor acceptor;
  bool stop_requested = false;
  // The one of a port's two families that says so when it stops.
  bool tells_stop = true;
  // A listener of a fixed port stops listening but keeps the port (pause_listening).
  bool keeps_port = false;
};

// A stopped listener of a fixed port keeps its port: it stops listening, so that connections are
// refused as the stop promises, but stays bound, and the next start on that port listens on it
// again. Closed, the port was anyone's from the stop to the watchdog's rebind (up to 35 s): another
// account that bound it then received what the program's pages send the proxy (their layout
// pushes, every port host's loads), and no rebind could take it back. Linux leaves a socket bound
// to the port it named when shutdown ends its listening; with SO_REUSEADDR off no other socket may
// bind the port meanwhile, and listen() takes it up again.
bool pause_listening(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(false), ec);
  if (ec || ::shutdown(acceptor.native_handle(), SHUT_RD) != 0) return false;
  acceptor.cancel(ec);
  return true;
}

// The listeners of a fixed port that stopped, with the record that this process holds it.
struct Paused {
  std::vector<std::shared_ptr<Listener>> families;
  std::shared_ptr<net::HeldLoopbackPort> held;
};

base::Guarded<std::map<std::uint16_t, Paused>>& paused_ports() {
  // The ports of this computer are one per process, so one map of those paused.
  static base::Guarded<std::map<std::uint16_t, Paused>> value;
  return value;
}

// The paused listeners of `port`, listening again; none when nothing of ours paused there, or a
// family would not listen again (then the port is let go and bound afresh).
std::optional<Paused> resume_paused(std::uint16_t port) {
  std::optional<Paused> taken;
  {
    std::lock_guard lock(paused_ports().mutex);
    auto found = paused_ports().value.find(port);
    if (found == paused_ports().value.end()) return std::nullopt;
    taken = std::move(found->second);
    paused_ports().value.erase(found);
  }
  for (const auto& listener : taken->families) {
    boost::system::error_code ec;
    listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) continue;
    base::log("[proxy] :{} would not listen again ({}); binding it afresh", port, ec.message());
    for (const auto& other : taken->families) other->acceptor.close(ec);
    return std::nullopt;
  }
  for (const auto& listener : taken->families) listener->stop_requested = false;
  return taken;
}

// The listeners waiting for connections now: what a stop reaches. Weak, so that a run time
// that goes away with its listeners leaves nothing behind here.
using Listeners = base::Guarded<std::vector<std::weak_ptr<Listener>>>;

Listeners& listeners() {
  // The process has one proxy server, so one list of its listeners.
  static Listeners value;
  return value;
}

void enlist(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(listeners().mutex);
  listeners().value.push_back(listener);
}

void delist(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(listeners().mutex);
  std::erase_if(listeners().value, [&](const std::weak_ptr<Listener>& entry) {
    auto alive = entry.lock();
    return !alive || alive == listener;
  });
}

// The threads the proxy's connections run on: an io_context of its own each, and a connection
// stays on one from its accept to its close, with its upstream exchanges, timers and body streams.
// On the shared run time every socket that turned readable was handed to whichever thread was
// free while the scheduler woke another to go on watching: two thread switches for every three
// requests, which cost more than forwarding them. As many as the run time has threads.
class Reactors {
 public:
  Reactors() {
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < count; ++i) threads_.push_back(std::make_unique<net::IoThreads>(1));
  }
  asio::io_context& next() {
    return threads_[next_.fetch_add(1, std::memory_order_relaxed) % threads_.size()]->context();
  }

 private:
  std::vector<std::unique_ptr<net::IoThreads>> threads_;
  std::atomic<std::size_t> next_{0};
};

Reactors& reactors() {
  // The process has one set of proxy reactors; never freed, they run as long as the process.
  static auto* value = new Reactors();  // for the rest of the process, as the run time
  return *value;
}

// The options are held by the coroutine itself, not by the lambda that started it.
asio::awaitable<net::HandlerResult> handle(std::shared_ptr<const RouterOptions> options, net::Request request) {
  co_return co_await handle_request(request, *options);
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const net::Server> server) {
  auto ended = co_await net::serve_connection(std::move(socket), std::move(server));
  // A client that went away mid-request is no error of the server's.
  if (ended || ended.error().code == net::ConnectionErrorCode::peer_closed) co_return;
  base::log("[proxy] Connection error: {}", ended.error().text);
}

asio::awaitable<void> accept_connections(std::shared_ptr<Listener> listener, ConnectionThreads threads,
                                         std::shared_ptr<const net::Server> server) {
  for (;;) {
    // The thread is chosen when a connection is there to take, not one connection ahead.
    auto [wait_ec] = co_await listener->acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
    // Each connection gets a strand of its own on one of the threads: its timers, reads and
    // relays never run at once. The server takes the strand for the connection's own.
    const asio::any_io_executor connection = net::connection_strand(threads.next());
    // Closed on exec, so that no program started meanwhile holds a client's connection open.
    std::expected<tcp::socket, boost::system::error_code> accepted = std::unexpected(wait_ec);
    if (!wait_ec) accepted = co_await net::accept_cloexec(listener->acceptor, connection);
    if (listener->stop_requested) {
      if (listener->tells_stop) base::log("[proxy] stopped on request (POST /proxy/restart); the watchdog rebinds it");
      boost::system::error_code ignored;
      if (!listener->keeps_port) listener->acceptor.close(ignored);
      co_return;
    }
    if (!accepted) {
      base::log("[proxy] accept failed ({}); still listening", accepted.error().message());
      asio::steady_timer pause(listener->strand, std::chrono::milliseconds(250));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    accepted->set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(connection, serve(std::move(*accepted), server), asio::detached);
  }
}

}  // namespace

ConnectionThreads proxy_connection_threads() {
  return ConnectionThreads{[]() -> asio::any_io_executor { return reactors().next().get_executor(); }};
}

std::shared_ptr<const net::Server> proxy_http_server(RouterOptions options) {
  const std::uint64_t web_view_body_limit = options.caller_fetches->limits().proxy_body_limit;
  const std::shared_ptr<const net::Server> server = [&] {
    auto made = std::make_shared<net::Server>();
    // Every connection's requests read the same options; the server holds them.
    made->handler = [options = std::make_shared<const RouterOptions>(std::move(options))](net::Request request) {
      return handle(options, std::move(request));
    };
    made->options.access.check_peer = true;
    // The proxy's own Host and Origin rule (proxy_guard.h); the server writes the CORS origin.
    made->options.access.check_headers = true;
    made->options.header_rule = check_proxy_request;
    made->options.limits.idle_time = std::chrono::seconds(75);
    // Uploads and editor requests pass through whole: the proxy only streams them, it never parses
    // them, so the JSON servers' body limit does not fit here.
    made->options.limits.body_bytes = 256ull * 1024 * 1024;
    // Except the editor layout API's: it parses its bodies whole, so they get the JSON servers' limit.
    // A web-view host's streams on to the site under the limit of its answers.
    made->options.body_limit_for = [web_view_body_limit](const net::Request& request) -> std::optional<std::uint64_t> {
      if (parse_wvp_host(request.header("host"))) return web_view_body_limit;
      const std::string_view path = request.path();
      if (is_workspace_api(path) && !is_shared_mirror_api(path)) return net::ServerLimits{}.body_bytes;
      return std::nullopt;
    };
    made->options.keep_alive = true;
    made->options.log_tag = "[proxy]";
    return made;
  }();
  return server;
}

asio::awaitable<void> start_proxy_server(std::uint16_t port, std::function<void(std::uint16_t)> on_listening,
                                        ConnectionThreads threads, RouterOptions options) {
  // The owner and repository are not known yet: only a signed-in user's saved layout comes back here.
  auto restore = [] { layout::restore_layout_if_empty("", ""); };
  co_await base::post_blocking("layout restore", std::move(restore));
  std::vector<std::shared_ptr<Listener>> families;
  std::shared_ptr<net::HeldLoopbackPort> held;
  std::uint16_t listening = port;
  if (auto again = port == 0 ? std::nullopt : resume_paused(port)) {
    families = std::move(again->families);
    held = std::move(again->held);
  } else {
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    // Both loopback families: pages name the proxy "localhost" and "<port>.localhost", which reach
    // [::1] first. Either failing fails both, naming who holds the port.
    auto bound = net::bind_loopback(strand, port);
    if (!bound) {
      base::log("Proxy server error: {}", bound.error().text());
      co_return;
    }
    listening = bound->port;
    held = std::move(bound->held);
    // Only a port asked for by its number is started on again; one the system picked is let go.
    const bool keeps = port != 0;
    families.push_back(std::make_shared<Listener>(Listener{strand, std::move(bound->v4), false, true, keeps}));
    if (bound->v6) {
      families.push_back(std::make_shared<Listener>(Listener{strand, std::move(*bound->v6), false, false, keeps}));
    }
  }
  const Strand strand = families.front()->strand;
  record_live_proxy_port(listening);
  for (const auto& listener : families) enlist(listener);
  // Told once a restart request reaches the listeners: one asked for on seeing this line is not lost.
  base::log("[proxy] Listening on http://127.0.0.1:{}", listening);
  if (on_listening) on_listening(listening);
  const auto server = proxy_http_server(std::move(options));
  if (families.size() == 1) {
    co_await asio::co_spawn(strand, accept_connections(families[0], std::move(threads), server), asio::use_awaitable);
  } else {
    using namespace asio::experimental::awaitable_operators;
    co_await (asio::co_spawn(strand, accept_connections(families[0], threads, server), asio::use_awaitable) &&
              asio::co_spawn(strand, accept_connections(families[1], threads, server), asio::use_awaitable));
  }
  for (const auto& listener : families) delist(listener);
  // Stopped on request with the port kept: the next start on it takes the listeners up again.
  const bool all_kept = std::ranges::all_of(families, [](const auto& listener) {
    return listener->keeps_port && listener->stop_requested && listener->acceptor.is_open();
  });
  if (all_kept) {
    std::lock_guard lock(paused_ports().mutex);
    paused_ports().value[listening] = Paused{std::move(families), std::move(held)};
  }
}

void request_proxy_restart() {
  std::vector<std::weak_ptr<Listener>> waiting;
  {
    std::lock_guard lock(listeners().mutex);
    waiting.swap(listeners().value);
  }
  for (auto& entry : waiting) {
    auto listener = entry.lock();
    if (!listener) continue;
    asio::post(listener->strand, [listener] {
      listener->stop_requested = true;
      // Ending the listening at once: new connections are refused instead of queueing for a
      // listener that is going away. A fixed port stays ours meanwhile.
      boost::system::error_code ignored;
      if (!listener->keeps_port || !pause_listening(listener->acceptor)) {
        listener->keeps_port = false;
        listener->acceptor.close(ignored);
      }
    });
  }
}

}  // namespace td::proxy
