#include "workspace/ports/host_forwarder.h"

#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "net/cloexec_socket.h"
#include "net/loopback_judge.h"
#include "net/loopback_listen.h"
#include "net/peer_access.h"

namespace td::workspace {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Strand = asio::strand<asio::thread_pool::executor_type>;

void close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The header lines of a head (after the request line, before the empty line), each without its
// line break, with the offset where it starts.
template <class Fn>
void for_each_header_line(std::string_view head, Fn fn) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    std::size_t start = at + 1;
    std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, (end == std::string_view::npos ? head.size() : end) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return;
    if (!fn(start, line)) return;
    at = end;
  }
}

std::string loop_answer(std::uint16_t port) {
  const std::string body = fmt::format(
      "Nothing is listening on port {} in the workspace: the request came back to Tessaren's forwarder for that "
      "port.\n",
      port);
  return fmt::format(
      "HTTP/1.1 508 Loop Detected\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: {}\r\n"
      "connection: close\r\n\r\n{}",
      body.size(), body);
}

// Copies until `from` ends or fails: the error that ended it (eof for an orderly end).
asio::awaitable<boost::system::error_code> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_ec) co_return read_ec;
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
    if (write_ec) co_return write_ec;
  }
}

// The client's side: when it has sent everything, the editor hears the end of the request and
// the exchange goes on until the editor's side is done (which cancels this wait).
asio::awaitable<void> client_to_editor(tcp::socket& client, tcp::socket& editor) {
  auto ended = co_await pump(client, editor);
  if (ended != asio::error::eof) co_return;
  boost::system::error_code ignored;
  editor.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
}

asio::awaitable<void> editor_to_client(tcp::socket& editor, tcp::socket& client) { co_await pump(editor, client); }

// One client connection: its request head, then the relay through the editor's port proxy.
asio::awaitable<void> relay_connection(tcp::socket client, std::uint16_t editor_port, std::uint16_t port) {
  // Another user of this computer reaching the workspace through our listener is refused, as on
  // every loopback server of ours.
  net::AccessPolicy policy;
  policy.check_headers = false;
  if (auto allowed = net::check_peer(policy, client); !allowed) {
    base::log("[port-fwd] refused a connection to port {}: {}", port, allowed.error());
    close(client);
    co_return;
  }

  std::string received;
  std::size_t head_end = std::string::npos;
  std::array<char, 4096> chunk;
  while (head_end == std::string::npos) {
    if (received.size() >= kForwardHeadBytes) {
      close(client);
      co_return;
    }
    const std::size_t room = std::min(chunk.size(), kForwardHeadBytes - received.size());
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk.data(), room), use_tuple);
    if (ec || n == 0) {
      close(client);
      co_return;
    }
    const std::size_t search_from = received.size() >= 3 ? received.size() - 3 : 0;
    received.append(chunk.data(), n);
    head_end = received.find("\r\n\r\n", search_from);
  }
  const std::string_view head(received.data(), head_end + 4);

  if (carries_marker(head, forward_marker())) {
    base::log("[port-fwd] port {}: the request came back to its own forwarder (nothing listens on it in the "
              "workspace), answered 508",
              port);
    const std::string answer = loop_answer(port);
    co_await asio::async_write(client, asio::buffer(answer), use_tuple);
    close(client);
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto opened = net::open_cloexec(executor, tcp::v4());
  if (!opened) {
    base::log("[port-fwd] Failed to connect to code-server proxy for port {}: {}", port, opened.error().message());
    close(client);
    co_return;
  }
  tcp::socket editor = std::move(*opened);
  auto [connect_ec] =
      co_await editor.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), editor_port), use_tuple);
  if (connect_ec) {
    base::log("[port-fwd] Failed to connect to code-server proxy for port {}: {}", port, connect_ec.message());
    close(client);
    co_return;
  }
  // The request goes to the editor's port only when the kernel places the listener that took this
  // connection with this user or the workspace (the judge logs each other holder once).
  if (co_await net::loopback_socket_distrust(editor)) {
    close(editor);
    close(client);
    co_return;
  }

  std::string first = forwarded_request_head(head, port, editor_port, forward_marker());
  first.append(received, head_end + 4);
  if (auto [ec, n] = co_await asio::async_write(editor, asio::buffer(first), use_tuple); ec) {
    close(editor);
    close(client);
    co_return;
  }

  using namespace asio::experimental::awaitable_operators;
  co_await (client_to_editor(client, editor) || editor_to_client(editor, client));
  close(editor);
  close(client);
}

std::uint64_t next_forwarder_id() {
  // Forwarder ids must be unique across the whole process.
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

}  // namespace

struct HostForwarder::State {
  std::uint16_t port = 0;
  std::uint64_t id = 0;
  Strand strand;
  std::function<void(std::uint64_t)> ended_by_itself;
  // On the strand only.
  std::optional<net::LoopbackAcceptors> acceptors;
  bool stopped = false;

  State(std::uint16_t p, std::uint64_t i, std::function<void(std::uint64_t)> ended)
      : port(p), id(i), strand(strand_of_port(p)), ended_by_itself(std::move(ended)) {}

  // Every forwarder of one port binds, listens and closes on the same strand, in the order they
  // were started and stopped: a forwarder opened right after a close binds only once the old
  // listener is closed (on a strand of its own it could bind first and find the port taken).
  static Strand strand_of_port(std::uint16_t port) {
    // A port of this computer is one per process, so one strand per port for all its forwarders.
    static std::mutex mutex;
    // A port of this computer is one per process, so one strand per port for all its forwarders.
    static std::map<std::uint16_t, Strand> strands;
    std::lock_guard lock(mutex);
    return strands.try_emplace(port, asio::make_strand(base::runtime())).first->second;
  }
};

namespace {

void close_acceptors(HostForwarder::State& state) {
  if (!state.acceptors) return;
  boost::system::error_code ignored;
  state.acceptors->v4.close(ignored);
  if (state.acceptors->v6) state.acceptors->v6->close(ignored);
}

asio::awaitable<void> run_port_proxy(std::shared_ptr<HostForwarder::State> state) {
  const std::uint16_t port = state->port;
  if (state->stopped) co_return;
  // Both loopback families: the forwarded address is "localhost:<port>", which browsers try on
  // [::1] first; a port whose other family another account holds is not forwarded at all.
  auto bound = net::bind_loopback(state->strand, port);
  if (!bound) {
    base::log("[port-fwd] Failed to bind host port {}, {}", port, bound.error().text());
    state->ended_by_itself(state->id);
    co_return;
  }
  state->acceptors.emplace(std::move(*bound));
  base::log("[port-fwd] Host proxy :{} \u2192 container :{} (via code-server proxy)", port, port);
  for (;;) {
    auto connection_strand = asio::make_strand(base::runtime());
    auto accepted = co_await net::accept_either(*state->acceptors, connection_strand);
    if (!accepted) {
      // The port is no longer this process's once its listeners are gone.
      if (state->stopped) {
        state->acceptors.reset();
        co_return;
      }
      base::log("[port-fwd] Accept error on port {}: {}", port, accepted.error().message());
      close_acceptors(*state);
      state->acceptors.reset();
      state->ended_by_itself(state->id);
      co_return;
    }
    // Read per connection: a changed editor port takes effect for the next one.
    const std::uint16_t editor_port = base::get_runtime_ports().code_server;
    asio::co_spawn(connection_strand, relay_connection(std::move(*accepted), editor_port, port),
                   [](std::exception_ptr error) {
                     if (error) base::report_task_failure("port-forward connection", error);
                   });
  }
}

}  // namespace

std::string_view forward_marker() {
  static const std::string marker = boost::uuids::to_string(boost::uuids::random_generator()());
  return marker;
}

std::string forwarded_request_head(std::string_view head, std::uint16_t port, std::uint16_t editor_port,
                                   std::string_view marker) {
  std::size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);

  std::string text(head);
  // The path is the request line's second token; it is replaced where it stands.
  std::size_t path_at = line.find_first_not_of(" \t");
  if (path_at != std::string_view::npos) path_at = line.find_first_of(" \t", path_at);
  if (path_at != std::string_view::npos) path_at = line.find_first_not_of(" \t", path_at);
  if (path_at != std::string_view::npos) {
    std::size_t path_end = line.find_first_of(" \t", path_at);
    if (path_end == std::string_view::npos) path_end = line.size();
    const std::string_view path = line.substr(path_at, path_end - path_at);
    text.replace(path_at, path.size(), fmt::format("/proxy/{}{}", port, path));
  }

  std::optional<std::pair<std::size_t, std::size_t>> host;
  for_each_header_line(text, [&](std::size_t start, std::string_view header) {
    if (!header.starts_with("Host:")) return true;
    host = {start, header.size()};
    return false;
  });
  if (host) text.replace(host->first, host->second, fmt::format("Host: localhost:{}", editor_port));

  // Before the empty line that ends the head.
  std::size_t blank = text.size() >= 2 && text.ends_with("\r\n") ? text.size() - 2 : text.size();
  text.insert(blank, fmt::format("connection: close\r\n{}: {}\r\n", kForwardMarkerHeader, marker));
  return text;
}

bool carries_marker(std::string_view head, std::string_view marker) {
  bool found = false;
  for_each_header_line(head, [&](std::size_t, std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::iequals(line.substr(0, colon), kForwardMarkerHeader) &&
        base::trim(line.substr(colon + 1)) == marker) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

HostForwarder::HostForwarder(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<HostForwarder> HostForwarder::start(std::uint16_t port,
                                                    std::function<void(std::uint64_t id)> ended_by_itself) {
  auto state = std::make_shared<State>(port, next_forwarder_id(), std::move(ended_by_itself));
  // Posted, so that the task never runs inside the caller (which may hold the lock that the
  // task's end takes).
  asio::post(state->strand, [state] {
    asio::co_spawn(state->strand, run_port_proxy(state), [port = state->port](std::exception_ptr error) {
      if (error) base::report_task_failure(fmt::format("port-forward :{}", port), error);
    });
  });
  return std::make_shared<HostForwarder>(state);
}

void HostForwarder::stop() {
  asio::post(state_->strand, [state = state_] {
    state->stopped = true;
    close_acceptors(*state);
  });
}

std::uint16_t HostForwarder::port() const { return state_->port; }
std::uint64_t HostForwarder::id() const { return state_->id; }

}  // namespace td::workspace
