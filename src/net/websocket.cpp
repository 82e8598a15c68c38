/*
 * Opens, accepts and drives WebSocket connections over Boost.Beast. connect parses the URL,
 * resolves it, tries the addresses in turn, lets the caller's check judge the connection and only
 * then shakes hands; accept takes over a socket whose HTTP request has already been read. Both end
 * with an Impl that holds the stream and the read buffer, on which the other methods work. A timer
 * on the TCP stream bounds the handshake, and Beast's WebSocket timeouts take over after it.
 */
#include "net/websocket.h"

#include <charconv>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/tasks.h"
#include "net/cloexec_socket.h"
#include "net/loopback_judge.h"

namespace td::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct WsUrl {
  std::string host;  // without brackets
  // The authority as written, with brackets and port, for the Host header and the error texts.
  std::string host_header;
  std::string port;
  std::string target;
};

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::unexpected(fmt::format("not a ws:// URL: {}", url));
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  WsUrl out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() == '?') out.target.insert(0, "/");
  // User info before an "@" is refused rather than taken as part of the host name.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected(fmt::format("bad host in {}", url));
  }
  std::string_view host = authority;
  std::string_view port = "80";
  // Brackets come first because an IPv6 address has colons of its own: searching "[::1]" for the
  // last colon would split it into "[:" and "1]".
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("bad host in {}", url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) port = after.substr(1);
    else if (!after.empty()) return std::unexpected(fmt::format("bad host in {}", url));
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  unsigned number = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The port has to be a number from end to end: "80a" stops short of the end, "host:" leaves it
  // empty and 65536 is out of range.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || number > 65535) {
    return std::unexpected(fmt::format("bad port in {}", url));
  }
  out.host = std::string(host);
  out.port = std::string(port);
  out.host_header = std::string(authority);
  return out;
}

// A message goes out as soon as it is written: Nagle's algorithm would hold a small frame back
// until the peer acknowledges the last one, which a request and its answer turn into a wait of
// up to 40 ms (the peer's delayed acknowledgement).
void send_without_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// A plain function makes the awaitable: g++ 12 destroys a lambda temporary inside a co_await
// expression twice.
asio::awaitable<std::optional<std::string>> judged_on_pool(
    std::function<std::optional<std::string>(const ConnectionEnds&)> check, ConnectionEnds ends) {
  return base::post_blocking("websocket-connection-check",
                             [check = std::move(check), ends = std::move(ends)] { return check(ends); });
}

}  // namespace

struct WebSocket::Impl {
  explicit Impl(tcp::socket socket) : ws(beast::tcp_stream(std::move(socket))) {}
  explicit Impl(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  // Shared by all reads, so only one may run at a time.
  beast::flat_buffer buffer;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<std::expected<WebSocket, std::string>> WebSocket::connect(std::string url, WebSocketOptions options) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(parsed->host, parsed->port, use_tuple);
  if (resolve_ec) co_return std::unexpected(fmt::format("resolve {}: {}", parsed->host, resolve_ec.message()));

  // Each address in turn, on a socket made with close-on-exec (a range connect would make its
  // own sockets without it).
  beast::tcp_stream stream(executor);
  // Set once and not renewed for each address: all connect attempts and the handshake share this
  // one limit. The resolve before it is not covered.
  stream.expires_after(options.handshake_timeout);
  // Starts as an error, so that an empty list of addresses does not pass for a connection.
  boost::system::error_code connect_ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    auto socket = open_cloexec(executor, entry.endpoint().protocol());
    if (!socket) {
      connect_ec = socket.error();
      continue;
    }
    stream.socket() = std::move(*socket);
    std::tie(connect_ec) = co_await stream.async_connect(entry.endpoint(), use_tuple);
    if (!connect_ec) break;
    stream.socket().close();
  }
  // Holds the outcome of the last address tried, so after several failures only the last one is
  // reported.
  if (connect_ec) co_return std::unexpected(fmt::format("connect {}: {}", parsed->host_header, connect_ec.message()));
  // Comes before the handshake, so a refused peer has seen neither the target nor the extra
  // headers. Ends that cannot be read count as a refusal too.
  if (options.check_connection) {
    auto ends = connection_ends(stream.socket());
    if (!ends) co_return std::unexpected(fmt::format("connect {}: the connection's ends cannot be read", parsed->host_header));
    if (auto refused = co_await judged_on_pool(options.check_connection, std::move(*ends))) {
      co_return std::unexpected(fmt::format("connect {}: {}", parsed->host_header, *refused));
    }
  }
  send_without_delay(stream.socket());

  auto impl = std::make_unique<Impl>(std::move(stream));
  Headers extra = options.headers;
  // The decorator stays in the stream and therefore owns a copy of the headers. set keeps one
  // field per name, so of two extra headers with the same name the last one wins.
  impl->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const Header& h : extra) req.set(h.name, h.value);
  }));
  impl->ws.read_message_max(options.max_message);
  if (options.on_control) {
    // Beast calls this from within a read, so pings and pongs are noticed only while one is
    // running. A close frame is left out because read reports it.
    impl->ws.control_callback([notify = options.on_control](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) notify();
    });
  }
  auto [hs_ec] = co_await impl->ws.async_handshake(parsed->host_header, parsed->target, use_tuple);
  if (hs_ec) co_return std::unexpected(fmt::format("websocket handshake {}: {}", url, hs_ec.message()));
  // The handshake timer has to be off before the WebSocket timeouts are set; left running, it
  // would cut the open connection when its time came.
  beast::get_lowest_layer(impl->ws).expires_never();
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  co_return WebSocket(std::move(impl));
}

asio::awaitable<std::expected<WebSocket, std::string>> WebSocket::accept(Upgraded connection, const Request& request,
                                                                       WebSocketOptions options) {
  // The request is no longer on the socket, so Beast is given a rebuilt head to answer. Of the
  // options, only max_message and handshake_timeout are used on this side.
  http::request<http::empty_body> head;
  head.method_string(request.method);
  head.target(request.target);
  head.version(request.version);
  // insert keeps a field that appears several times, where set would leave only the last.
  for (const Header& h : request.headers) head.insert(h.name, h.value);

  send_without_delay(connection.socket);
  auto impl = std::make_unique<Impl>(std::move(connection.socket));
  impl->ws.read_message_max(options.max_message);
  beast::get_lowest_layer(impl->ws).expires_after(options.handshake_timeout);
  auto [ec] = co_await impl->ws.async_accept(head, use_tuple);
  if (ec) co_return std::unexpected(fmt::format("websocket accept: {}", ec.message()));
  beast::get_lowest_layer(impl->ws).expires_never();
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  co_return WebSocket(std::move(impl));
}

asio::awaitable<std::expected<WebSocketMessage, std::string>> WebSocket::read() {
  impl_->buffer.clear();
  auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, use_tuple);
  // A proper close gives a fixed text, so callers can tell it from a connection that broke.
  if (ec == websocket::error::closed) co_return std::unexpected(std::string(kWebSocketClosed));
  if (ec) co_return std::unexpected(fmt::format("websocket read: {}", ec.message()));
  WebSocketMessage message;
  message.binary = impl_->ws.got_binary();
  // Copied out, because the next read reuses the buffer.
  message.data = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  co_return message;
}

asio::awaitable<std::expected<void, std::string>> WebSocket::write(std::string_view data, bool binary) {
  // Text or binary is a setting of the stream, not of one write, so it is set each time and writes
  // must not overlap. The data is only viewed and has to stay in place until the write is done.
  impl_->ws.binary(binary);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data.data(), data.size()), use_tuple);
  if (ec) co_return std::unexpected(fmt::format("websocket write: {}", ec.message()));
  co_return std::expected<void, std::string>{};
}

// The outcome of the close handshake is dropped, since the caller is finished with the connection
// either way. One that is no longer open is left alone.
asio::awaitable<void> WebSocket::close() {
  if (!impl_->ws.is_open()) co_return;
  auto [ec] = co_await impl_->ws.async_close(websocket::close_code::normal, use_tuple);
  (void)ec;
}

// Closes the TCP socket without a close frame. Pending reads and writes then fail, so it has to
// run where they run, not on another thread beside them.
void WebSocket::abort() {
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

// Can be asked of a moved-from object too, whose impl_ is null; the other methods need one.
bool WebSocket::is_open() const { return impl_ && impl_->ws.is_open(); }

bool is_websocket_upgrade(const Request& request) {
  if (request.method != "GET") return false;
  auto upgrade = request.header("upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return false;
  auto connection = request.header("connection");
  if (!connection) return false;
  // "Connection" lists tokens: "keep-alive, Upgrade".
  std::string_view rest = *connection;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    // Whole tokens are compared, without case: in "keep-alive, Upgrade" the second one matches
    // once its space is trimmed, while "no-upgrade" does not match as it would in a substring
    // search.
    if (iequals(token, "upgrade")) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace td::net
