#include "proxy/ports/websocket_relay.h"

#include <unistd.h>

#include <array>
#include <expected>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "net/io_threads.h"
#include "net/send_now.h"
#include "proxy/ports/http_forwarder.h"
#include "proxy/ports/upstream.h"

namespace td::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Large enough that a 16 KiB message crosses in one read each way.
constexpr std::size_t kRelayBufferBytes = 32 * 1024;

// For a log line: the upstream's bytes as they read, without anything that could break the line.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '?';
  }
  return out;
}

ProxyResponse bad_gateway(std::string text) {
  ProxyResponse response;
  response.status = 502;
  response.body = std::move(text);
  return response;
}

template <class Socket>
void close(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

template <class From, class To>
asio::awaitable<boost::system::error_code> copy(From& from, To& to) {
  std::array<char, kRelayBufferBytes> buffer;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_ec) co_return read_ec;
    // Usually the other side takes it all at once, which keeps a round trip through the run
    // time off every message.
    const asio::const_buffer piece = asio::buffer(buffer.data(), n);
    auto sent = net::send_now(to, std::span(&piece, 1));
    if (!sent) co_return sent.error();
    if (*sent < n) {
      auto [write_ec, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data() + *sent, n - *sent), use_tuple);
      if (write_ec) co_return write_ec;
    }
  }
}

struct Relay {
  UpstreamSocket upstream;
  std::string switching_head;  // the 101 head for the client
  std::string leftover;        // upstream bytes after its answer head (its first frames)
};

// The relays' own thread. A message crosses the relay twice per round trip; on a thread shared
// with other work (the run time's, where every socket that turned readable was handed to another
// thread, or a connection thread's other requests) it waits its turn, which costs more than
// forwarding it. A thread of its own forwards each message as soon as it reads it.
asio::io_context& relay_context() {
  // The process has one relay thread for every socket relay; never freed.
  static auto* threads = new net::IoThreads(1);  // for the rest of the process, as the run time
  return threads->context();
}

// The same connection, served from `context` from now on.
template <class Socket>
std::expected<Socket, boost::system::error_code> moved_to(Socket& socket, asio::io_context& context) {
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(ec);
  const int fd = socket.release(ec);
  if (ec) return std::unexpected(ec);
  Socket moved(context);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return moved;
}

asio::awaitable<void> relay_here(tcp::socket client, std::string buffered, std::shared_ptr<Relay> relay);

asio::awaitable<void> run_relay(net::Upgraded client, std::shared_ptr<Relay> relay) {
  auto client_socket = moved_to(client.socket, relay_context());
  std::expected<UpstreamSocket, boost::system::error_code> upstream = std::unexpected(boost::system::error_code());
  if (client_socket) upstream = moved_to(relay->upstream, relay_context());
  if (!client_socket || !upstream) {
    base::log("[proxy] WebSocket upgrade error: {}",
              (client_socket ? upstream.error() : client_socket.error()).message());
    close(relay->upstream);
    close(client.socket);
    if (client_socket) close(*client_socket);
    co_return;
  }
  relay->upstream = std::move(*upstream);
  // The relay holds nothing of the connection's thread from here on, and tells it nothing when it
  // ends: those threads may be gone by then (a proxy that was stopped), and an end handed back to
  // them, or this frame's sockets destroyed on the relays' thread, would reach a finished context.
  asio::co_spawn(relay_context(), relay_here(std::move(*client_socket), std::move(client.buffered), relay),
                 asio::detached);
}

// Runs on the relays' thread, which serves both sockets now.
asio::awaitable<void> relay_here(tcp::socket client, std::string buffered, std::shared_ptr<Relay> relay) {
  UpstreamSocket& upstream = relay->upstream;
  std::array<asio::const_buffer, 2> first{asio::buffer(relay->switching_head), asio::buffer(relay->leftover)};
  auto [head_ec, head_n] = co_await asio::async_write(client, first, use_tuple);
  if (head_ec) {
    base::log("[proxy] WebSocket upgrade error: {}", head_ec.message());
    close(upstream);
    close(client);
    co_return;
  }
  // Bytes the client sent right behind its handshake were read with the request head.
  if (!buffered.empty()) {
    auto [early_ec, early_n] = co_await asio::async_write(upstream, asio::buffer(buffered), use_tuple);
    if (early_ec) {
      close(upstream);
      close(client);
      co_return;
    }
  }
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (copy(client, upstream) || copy(upstream, client));
  const bool client_side = ended.index() == 0;
  const auto ec = client_side ? std::get<0>(ended) : std::get<1>(ended);
  if (ec != asio::error::eof) base::log("[proxy] WS {}: {}", client_side ? "c->u" : "u->c", ec.message());
  close(upstream);
  close(client);
}

}  // namespace

std::string upgrade_request_text(const net::Request& request, const Upstream& upstream, std::string_view path) {
  const std::optional<std::string> target_address = upstream.own_address();
  std::string out = fmt::format("GET {} HTTP/1.1\r\n", upstream_target(request, path));
  if (target_address) fmt::format_to(std::back_inserter(out), "Host: {}\r\n", *target_address);
  for (const net::Header& h : grouped_by_name(request.headers)) {
    if (!net::is_visible_ascii(h.value)) continue;
    if (target_address && (net::iequals(h.name, "host") || net::iequals(h.name, "origin"))) continue;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", base::to_lower(h.name), h.value);
  }
  if (target_address && request.header("origin")) {
    fmt::format_to(std::back_inserter(out), "Origin: http://{}\r\n", *target_address);
  }
  out.append("\r\n");
  return out;
}

std::expected<UpgradeAnswer, std::string> read_upgrade_answer(std::string_view head) {
  std::size_t line_end = head.find('\n');
  std::string_view first = head.substr(0, line_end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  // "HTTP/1.1 101 Switching Protocols": the status is the second word, exactly.
  const std::size_t space = first.find(' ');
  const std::string_view status =
      space == std::string_view::npos ? std::string_view() : first.substr(space + 1, first.find(' ', space + 1) - space - 1);
  if (!first.starts_with("HTTP/") || status != "101") return std::unexpected(printable(first));

  UpgradeAnswer answer;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = base::to_lower(base::trim(line.substr(0, colon)));
    const std::string_view value = base::trim(line.substr(colon + 1));
    const bool accept = name == "sec-websocket-accept";
    if (!accept && name != "sec-websocket-protocol" && name != "sec-websocket-extensions") continue;
    if (!net::is_visible_ascii(value)) {
      return std::unexpected(fmt::format("{} (its {} cannot be passed on)", printable(first), name));
    }
    if (accept) {
      answer.accept = std::string(value);
    } else {
      answer.offered.push_back(net::Header{name, std::string(value)});
    }
  }
  return answer;
}

net::Headers switching_headers(const UpgradeAnswer& answer) {
  net::Headers headers{{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", answer.accept}};
  for (const net::Header& h : answer.offered) headers.add(h.name, h.value);
  return headers;
}

asio::awaitable<ProxyResponse> handle_websocket_upgrade(net::Request& request, const Upstream& upstream,
                                                        std::string_view path) {
  auto made = co_await connect_upstream(upstream, co_await asio::this_coro::executor);
  if (!made) {
    if (auto* refusal = std::get_if<ProxyResponse>(&made.error())) co_return std::move(*refusal);
    if (upstream.kind == Upstream::Kind::port) {
      base::log("[proxy] WebSocket connect error to 127.0.0.1:{}: {}", upstream.port, std::get<std::string>(made.error()));
      co_return bad_gateway(fmt::format("Cannot reach port {}", upstream.port));
    }
    base::log("[editor] WebSocket connect error to {}: {}", upstream.shown(), std::get<std::string>(made.error()));
    co_return bad_gateway("Cannot reach the editor");
  }
  UpstreamSocket upstream_socket = std::move(*made);

  const std::string handshake = upgrade_request_text(request, upstream, path);
  auto [write_ec, written] = co_await asio::async_write(upstream_socket, asio::buffer(handshake), use_tuple);
  if (write_ec || written == 0) co_return bad_gateway("Failed to send upgrade to upstream");

  // The answer head, read to its end: what one read returns may stop anywhere.
  std::string received(kUpgradeHeadBytes, '\0');
  std::size_t have = 0;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    auto [read_ec, n] = co_await upstream_socket.async_read_some(
        asio::buffer(received.data() + have, received.size() - have), use_tuple);
    have += n;
    head_end = std::string_view(received.data(), have).find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (read_ec || have == received.size()) {
      if (have == 0) co_return bad_gateway("No response from upstream");
      const std::string_view got(received.data(), have);
      base::log("[proxy] Upstream rejected WebSocket: {} (no complete answer head)",
                printable(got.substr(0, got.find('\n'))));
      co_return bad_gateway("Upstream rejected WebSocket upgrade");
    }
  }
  auto answer = read_upgrade_answer(std::string_view(received.data(), head_end + 4));
  if (!answer) {
    base::log("[proxy] Upstream rejected WebSocket: {}", answer.error());
    co_return bad_gateway("Upstream rejected WebSocket upgrade");
  }

  ProxyResponse response;
  response.status = 101;
  response.headers = switching_headers(*answer);
  auto relay =
      std::make_shared<Relay>(Relay{std::move(upstream_socket), {}, received.substr(head_end + 4, have - head_end - 4)});
  relay->switching_head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const net::Header& h : response.headers) relay->switching_head += h.name + ": " + h.value + "\r\n";
  relay->switching_head += "\r\n";
  response.take_over = [relay](net::Upgraded client) { return run_relay(std::move(client), relay); };
  co_return response;
}

}  // namespace td::proxy
