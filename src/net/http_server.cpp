#include "net/http_server.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "net/request_guard.h"
#include "net/streamed_response.h"

namespace td::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Unread request bodies up to this size are read and dropped rather than ending the connection.
constexpr std::uint64_t kDrainLimit = 64 * 1024;

bool peer_went_away(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

void expire(beast::tcp_stream& stream, std::chrono::milliseconds limit) {
  if (limit.count() > 0) {
    stream.expires_after(limit);
  } else {
    stream.expires_never();
  }
}

std::string sanitize_value(std::string value) {
  // A line break inside a value would start a header of its own.
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

// Reads the body of the request being handled, on the handler's demand.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerLimits& limits,
                 bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), limits_(limits), expect_continue_(expect_continue) {}

  asio::awaitable<std::expected<std::string, std::string>> read_all() override {
    if (!active_) co_return std::unexpected(std::string("the request has already been answered"));
    if (expect_continue_ && !parser_.is_done()) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      expire(stream_, limits_.write_time);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
      if (ec) co_return fail(false, std::string(kConnectionClosedEarly));
    }
    while (!parser_.is_done()) {
      expire(stream_, limits_.body_pause);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use_tuple);
      if (!ec) continue;
      if (ec == http::error::body_limit) co_return fail(true, "request body too large");
      if (ec == beast::error::timeout) co_return fail(false, "request body stalled");
      if (peer_went_away(ec)) co_return fail(false, std::string(kConnectionClosedEarly));
      co_return fail(false, "request body: " + ec.message());
    }
    stream_.expires_never();
    co_return std::move(parser_.get().body());
  }

  void finish() { active_ = false; }

  // Reads and drops a small body the handler left unread, so that the connection can carry on
  // (and closing it does not reset the answer away). False when that is not possible.
  asio::awaitable<bool> drain() {
    if (parser_.is_done()) co_return true;
    auto length = parser_.content_length();
    if (expect_continue_ || !length || *length > kDrainLimit) co_return false;
    active_ = true;
    auto body = co_await read_all();
    active_ = false;
    co_return body.has_value();
  }
  bool too_large() const { return too_large_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::unexpected<std::string> fail(bool too_large, std::string text) {
    too_large_ = too_large;
    failure_ = text;
    return std::unexpected(std::move(text));
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerLimits& limits_;
  bool expect_continue_;
  bool active_ = true;
  bool too_large_ = false;
  std::optional<std::string> failure_;
};

Response too_large_answer() {
  Response response = Response::json_text(413, R"({"error":"request body too large","ok":false})");
  response.close = true;
  return response;
}

Request make_request(const Parser& parser, const tcp::endpoint& remote, std::optional<uid_t> uid) {
  const auto& msg = parser.get();
  Request request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  request.version = msg.version();
  for (const auto& field : msg) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.peer_uid = uid;
  request.remote = remote;
  return request;
}

asio::awaitable<boost::system::error_code> write_response(beast::tcp_stream& stream, Response& response,
                                                          unsigned version, bool head_only, bool keep_alive,
                                                          const ServerLimits& limits) {
  http::response<http::string_body> out;
  out.version(version == 10 ? 10 : 11);
  out.result(response.status);
  bool has_length = false;
  bool has_connection = false;
  std::string length = std::to_string(response.body.size());
  for (const Header& h : response.headers) {
    if (iequals(h.name, "content-length")) {
      if (!has_length) out.insert(h.name, length);
      has_length = true;
      continue;
    }
    if (iequals(h.name, "transfer-encoding")) continue;  // answers always carry their length
    if (iequals(h.name, "connection")) {
      has_connection = true;
      out.insert(h.name, keep_alive ? sanitize_value(h.value) : std::string("close"));
      continue;
    }
    out.insert(h.name, sanitize_value(h.value));
  }
  // 1xx, 204 and 304 answers carry no length unless the handler wrote one itself.
  if (!has_length && response.status >= 200 && response.status != 204 && response.status != 304) {
    out.insert("content-length", length);
  }
  if (!has_connection) {
    if (!keep_alive) {
      out.insert("connection", "close");
    } else if (version == 10) {
      out.insert("connection", "keep-alive");
    }
  }
  if (!head_only) out.body() = std::move(response.body);
  expire(stream, limits.write_time);
  auto [ec, n] = co_await http::async_write(stream, out, use_tuple);
  co_return ec;
}

void close_stream(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

asio::awaitable<HandlerResult> call_handler(const Handler& handler, Request request) {
  try {
    co_return co_await handler(std::move(request));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("handler failed: ") + e.what());
  } catch (...) {
    co_return std::unexpected(std::string("handler failed"));
  }
}

asio::awaitable<void> own_and_accept(tcp::acceptor acceptor, std::shared_ptr<const Server> server,
                                     AcceptLoopOptions options) {
  co_await accept_loop(acceptor, std::move(server), std::move(options));
}

asio::awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<const Server> server,
                                std::function<void(const std::string&)> on_error) {
  auto result = co_await serve_connection(std::move(socket), server);
  if (!result && on_error) on_error(result.error());
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> serve_connection(tcp::socket socket,
                                                                   std::shared_ptr<const Server> server) {
  const ServerOptions& options = server->options;
  const ServerLimits& limits = options.limits;

  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  std::optional<uid_t> uid;
  if (options.access.check_peer) {
    auto allowed = check_peer(options.access, socket);
    if (!allowed) {
      base::log("{} refused connection from {}:{}: {}", options.log_tag, remote.address().to_string(), remote.port(),
                allowed.error());
      socket.close(ec);
      co_return std::expected<void, std::string>{};
    }
    uid = *allowed;
  }

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    bool silent = false;
    if (buffer.size() == 0) {
      if (first && options.answer_silence_after) {
        // A time-out of the stream would close the socket; this wait must leave it open for
        // the answer.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, *options.answer_silence_after);
        auto waited = co_await (stream.socket().async_wait(tcp::socket::wait_read, use_tuple) ||
                                timer.async_wait(use_tuple));
        if (waited.index() == 1) silent = true;
      }
      if (!silent) {
        expire(stream, first ? limits.head_time : limits.idle_time);
        auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
        buffer.commit(n);
        if (read_ec && n == 0) {
          if (first && read_ec == asio::error::eof && options.answer_silent_close) {
            silent = true;
          } else {
            close_stream(stream);
            co_return std::expected<void, std::string>{};  // idle, or the peer left between requests
          }
        }
      }
    }
    first = false;

    if (silent) {
      Request empty;
      empty.version = 11;
      empty.peer_uid = uid;
      empty.remote = remote;
      auto answer = co_await call_handler(server->handler, std::move(empty));
      if (!answer) co_return std::unexpected(answer.error());
      co_await write_response(stream, *answer, 11, false, false, limits);
      close_stream(stream);
      co_return std::expected<void, std::string>{};
    }

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.head_bytes));
    parser.body_limit(limits.body_bytes);
    expire(stream, limits.head_time);
    auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (head_ec) {
      if (head_ec == beast::error::timeout) {
        close_stream(stream);
        co_return std::unexpected(std::string("request head not complete in time"));
      }
      if (peer_went_away(head_ec)) co_return std::unexpected(std::string(kConnectionClosedEarly));
      // A declared length over the limit is refused before any of the body is read.
      Response refusal = head_ec == http::error::header_limit ? Response::text(431, "request head too large\n")
                         : head_ec == http::error::body_limit ? too_large_answer()
                                                              : Response::text(400, "bad request\n");
      co_await write_response(stream, refusal, 11, false, false, limits);
      close_stream(stream);
      co_return std::unexpected("bad request: " + head_ec.message());
    }
    stream.expires_never();

    Request request = make_request(parser, remote, uid);
    unsigned version = request.version;
    bool head_only = request.method == "HEAD";
    bool keep_alive = options.keep_alive && parser.keep_alive();

    HandlerResult answer;
    auto expect = request.header("expect");
    auto body = std::make_shared<ConnectionBody>(stream, buffer, parser, limits,
                                                 expect && iequals(*expect, "100-continue") && version == 11);
    std::optional<Response> refusal;
    if (options.access.check_headers) refusal = check_request_headers(request);
    if (refusal) {
      answer = std::move(*refusal);
    } else {
      request.set_body_source(body);
      answer = co_await call_handler(server->handler, std::move(request));
    }
    body->finish();
    if (!answer) {
      close_stream(stream);
      co_return std::unexpected(answer.error());
    }
    Response response = std::move(*answer);
    if (body->too_large()) {
      response = too_large_answer();
    } else if (body->failure()) {
      close_stream(stream);
      co_return std::unexpected(*body->failure());
    }

    if (response.take_over) {
      beast::flat_buffer::const_buffers_type rest = buffer.data();
      Upgraded upgraded{stream.release_socket(),
                        std::string(static_cast<const char*>(rest.data()), rest.size())};
      co_await response.take_over(std::move(upgraded));
      co_return std::expected<void, std::string>{};
    }

    // A body the handler left unread still sits in the connection: unless it is small enough to
    // drop, this answer is the connection's last.
    if (!parser.is_done() && !co_await body->drain()) keep_alive = false;
    auto connection = response.headers.get("connection");
    if (response.close || (connection && iequals(*connection, "close"))) keep_alive = false;

    boost::system::error_code write_ec;
    if (response.body_stream) {
      auto streamed = co_await write_streamed_response(stream, response, version, head_only, keep_alive, limits);
      write_ec = streamed.error;
      keep_alive = keep_alive && streamed.reusable;
    } else {
      write_ec = co_await write_response(stream, response, version, head_only, keep_alive, limits);
    }
    if (write_ec) {
      close_stream(stream);
      if (peer_went_away(write_ec)) co_return std::unexpected(std::string(kConnectionClosedEarly));
      co_return std::unexpected("write: " + write_ec.message());
    }
    if (!keep_alive) {
      close_stream(stream);
      co_return std::expected<void, std::string>{};
    }
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Server> server,
                                  AcceptLoopOptions options) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (options.on_accept_error) options.on_accept_error(ec.message());
      asio::steady_timer pause(executor, options.accept_error_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(executor, serve_one(std::move(socket), server, options.on_connection_error), asio::detached);
  }
}

void spawn_accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Server> server, AcceptLoopOptions options) {
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, own_and_accept(std::move(acceptor), std::move(server), std::move(options)),
                 asio::detached);
}

}  // namespace td::net
