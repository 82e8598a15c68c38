#include "net/http_server.h"

#include <fcntl.h>

#include <array>
#include <charconv>
#include <exception>
#include <iterator>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/log.h"
#include "net/cloexec_socket.h"
#include "net/request_guard.h"
#include "net/socket_deadline.h"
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
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Response too_large_answer() {
  Response response = Response::json_text(413, R"({"error":"request body too large","ok":false})");
  response.close = true;
  return response;
}

Response bad_request_answer() {
  Response response = Response::text(400, "bad request\n");
  response.close = true;
  return response;
}

// How the request frames itself, beyond what the parser checks: one Host, and no transfer
// coding but plain "chunked" (with any other, a body would be read as empty and its bytes taken
// for the next request).
bool framing_is_sound(const Request& request) {
  if (request.headers.count("host") > 1) return false;
  std::size_t codings = request.headers.count("transfer-encoding");
  if (codings == 0) return true;
  return codings == 1 && iequals(trim(*request.header("transfer-encoding")), "chunked");
}

// An absolute-form target ("http://host/path") names the host the request is for, in place of
// the Host header: the same rule applies to it.
std::optional<Response> foreign_target(const Request& request) {
  std::string_view target = request.target;
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.substr(0, scheme_end).find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view scheme = target.substr(0, scheme_end);
  std::string_view rest = target.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return bad_request_answer();
  if (authority.find('@') != std::string_view::npos || !is_visible_ascii(authority) || !host_is_local(authority)) {
    return forbidden_control(kNonLocalHostRefusal);
  }
  return std::nullopt;
}

Request make_request(const Parser& parser, const tcp::endpoint& remote, std::optional<uid_t> uid) {
  const auto& msg = parser.get();
  Request request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  request.version = msg.version();
  request.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& field : msg) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.peer_uid = uid;
  request.remote = remote;
  return request;
}

// The answer's head as it goes on the wire, in the order the handler wrote its fields, with the
// body's real length and the connection's fate.
std::string answer_head(const Response& response, unsigned version, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char status_digits[12];
  head.append(status_digits, std::to_chars(std::begin(status_digits), std::end(status_digits), response.status).ptr);
  head += ' ';
  head += http::obsolete_reason(static_cast<http::status>(response.status));
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    append_header_text(head, name);
    head += ": ";
    append_header_text(head, value);
    head += "\r\n";
  };
  bool has_length = false;
  bool has_connection = false;
  char length_digits[24];
  const auto length_end = std::to_chars(std::begin(length_digits), std::end(length_digits), response.body.size()).ptr;
  const std::string_view length(length_digits, static_cast<std::size_t>(length_end - length_digits));
  for (const Header& h : response.headers) {
    if (iequals(h.name, "content-length")) {
      if (!has_length) field(h.name, length);
      has_length = true;
    } else if (iequals(h.name, "transfer-encoding")) {
      continue;  // answers always carry their length
    } else if (iequals(h.name, "connection")) {
      has_connection = true;
      field(h.name, keep_alive ? std::string_view(h.value) : std::string_view("close"));
    } else {
      field(h.name, h.value);
    }
  }
  // 1xx, 204 and 304 answers carry no length unless the handler wrote one itself.
  if (!has_length && response.status >= 200 && response.status != 204 && response.status != 304) {
    field("content-length", length);
  }
  if (!has_connection) {
    if (!keep_alive) {
      field("connection", "close");
    } else if (version == 10) {
      field("connection", "keep-alive");
    }
  }
  head += "\r\n";
  return head;
}

using AnyStrand = asio::strand<asio::any_io_executor>;
using ContextStrand = asio::strand<asio::io_context::executor_type>;

bool is_strand(const asio::any_io_executor& executor) {
  return executor.target<AnyStrand>() != nullptr || executor.target<ContextStrand>() != nullptr;
}

// The executor under any strands (the threads that run them), or the executor itself.
asio::any_io_executor pool_of(asio::any_io_executor executor) {
  for (;;) {
    if (const auto* strand = executor.target<AnyStrand>()) {
      asio::any_io_executor inner = strand->get_inner_executor();
      executor = std::move(inner);
    } else if (const auto* strand = executor.target<ContextStrand>()) {
      return strand->get_inner_executor();
    } else {
      return executor;
    }
  }
}

void keep_from_children(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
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

// One connection: its socket, read buffer and time limit, all used on the connection's strand
// (the executor of the coroutine that serves it).
class Connection {
 public:
  Connection(tcp::socket& socket, const asio::any_io_executor& strand, const Server& server, std::optional<uid_t> uid,
             tcp::endpoint remote)
      : socket_(socket),
        server_(server),
        limits_(server.options.limits),
        deadline_(socket, strand),
        uid_(uid),
        remote_(std::move(remote)) {}

  // Requests until the connection ends. A handler's take-over leaves the socket open and is
  // handed back, to run once the deadline no longer watches the socket.
  struct TakeOverCall {
    TakeOver take_over;
    std::string buffered;
  };
  using Outcome = std::expected<std::optional<TakeOverCall>, ConnectionError>;
  asio::awaitable<Outcome> serve();

  asio::awaitable<Outcome> serve_and_watch() {
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (serve() || deadline_.watch());
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return Outcome{};
  }

  // Reads (part of) the body of the request being handled, on the handler's demand.
  class Body;

 private:
  friend class Body;

  // Closes for good: sending side first, so that what was written arrives before the end.
  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  // After a final answer to a request whose body is still arriving: reads and drops it for a
  // while so the client gets to read the answer, then closes.
  asio::awaitable<void> linger_and_close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_.limit(limits_.linger_time);
    char sink[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
    }
    socket_.close(ignored);
  }

  asio::awaitable<boost::system::error_code> write(const Response& response, unsigned version, bool head_only,
                                                   bool keep_alive) {
    std::string head = answer_head(response, version, keep_alive);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                              head_only ? asio::const_buffer() : asio::buffer(response.body)};
    deadline_.limit(limits_.write_time);
    auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    deadline_.clear();
    co_return ec;
  }

  // Waits for the first bytes of the next request: an error when none came (the peer left, or
  // stayed silent past the limit).
  asio::awaitable<boost::system::error_code> await_bytes(std::chrono::milliseconds limit) {
    deadline_.limit(limit);
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), use_tuple);
    buffer_.commit(n);
    deadline_.clear();
    co_return n > 0 ? boost::system::error_code() : ec;
  }

  asio::awaitable<Outcome> answer_silence();

  tcp::socket& socket_;
  const Server& server_;
  const ServerLimits& limits_;
  SocketDeadline deadline_;
  std::optional<uid_t> uid_;
  tcp::endpoint remote_;
  beast::flat_buffer buffer_;
};

class Connection::Body final : public BodySource {
 public:
  Body(Connection& connection, Parser& parser, bool expect_continue)
      : c_(connection), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<std::expected<std::string, std::string>> read_all() override {
    if (!active_) co_return std::unexpected(std::string("the request has already been answered"));
    if (!co_await send_continue()) co_return std::unexpected(failure_text_);
    auto declared = parser_.content_length();
    if (declared && *declared > c_.limits_.large_body_bytes) co_await take_turn();
    const auto whole_body_due = SocketDeadline::now() + c_.limits_.body_time;
    while (!parser_.is_done()) {
      c_.deadline_.until(std::min(SocketDeadline::now() + c_.limits_.body_pause, whole_body_due));
      auto [ec, n] = co_await http::async_read_some(c_.socket_, c_.buffer_, parser_, use_tuple);
      c_.deadline_.clear();
      if (!ec) {
        if (!permit_ && parser_.get().body().size() > c_.limits_.large_body_bytes) co_await take_turn();
        continue;
      }
      co_return read_failed(ec);
    }
    co_return std::move(parser_.get().body());
  }

  // A piece at a time, each copied out of the parser's body, which starts again from its front:
  // what is held stays one read's worth, whatever the body's length, so no large-body turn is taken.
  // A read cancelled by the caller leaves the rest of the body unread, which the server then
  // treats as any body the handler did not read.
  asio::awaitable<std::expected<std::string, std::string>> read_some() override {
    if (!active_) co_return std::unexpected(std::string("the request has already been answered"));
    if (!co_await send_continue()) co_return std::unexpected(failure_text_);
    if (!whole_body_due_) whole_body_due_ = SocketDeadline::now() + c_.limits_.body_time;
    for (;;) {
      std::string& parsed = parser_.get().body();
      if (!parsed.empty() || parser_.is_done()) {
        std::string piece(parsed);
        parsed.clear();
        co_return piece;
      }
      c_.deadline_.until(std::min(SocketDeadline::now() + c_.limits_.body_pause, *whole_body_due_));
      auto [ec, n] = co_await http::async_read_some(c_.socket_, c_.buffer_, parser_, use_tuple);
      c_.deadline_.clear();
      if (!ec) continue;
      if (ec == asio::error::operation_aborted && c_.socket_.is_open() && !c_.deadline_.expired()) {
        co_return std::unexpected(std::string("reading the request body was stopped"));
      }
      co_return read_failed(ec);
    }
  }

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

  void finish() {
    active_ = false;
    permit_.release();
  }

  enum class Failure { none, too_large, quiet, broken };
  Failure failure() const { return failure_; }
  const std::string& failure_text() const { return failure_text_; }

 private:
  // "100 Continue" once, when the client waits for it; false (and the failure noted) when it
  // cannot be sent.
  asio::awaitable<bool> send_continue() {
    if (!expect_continue_ || parser_.is_done()) co_return true;
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    c_.deadline_.limit(c_.limits_.write_time);
    auto [ec, n] = co_await asio::async_write(c_.socket_, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
    c_.deadline_.clear();
    if (!ec) co_return true;
    (void)fail(Failure::quiet, std::string(kConnectionClosedEarly));
    co_return false;
  }

  std::unexpected<std::string> read_failed(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return fail(Failure::too_large, "request body too large");
    if (c_.deadline_.expired()) return fail(Failure::quiet, "request body stalled");
    if (peer_went_away(ec) || !c_.socket_.is_open()) return fail(Failure::quiet, std::string(kConnectionClosedEarly));
    return fail(Failure::broken, "request body: " + ec.message());
  }

  // A large body waits for its turn before it is taken in.
  asio::awaitable<void> take_turn() {
    if (!permit_) permit_ = co_await c_.server_.large_bodies->acquire(c_.limits_.large_bodies_at_once);
  }

  std::unexpected<std::string> fail(Failure failure, std::string text) {
    failure_ = failure;
    failure_text_ = text;
    return std::unexpected(std::move(text));
  }

  Connection& c_;
  Parser& parser_;
  bool expect_continue_;
  bool active_ = true;
  Failure failure_ = Failure::none;
  std::string failure_text_;
  LargeBodyGate::Permit permit_;
  std::optional<base::TimePoint> whole_body_due_;
};

asio::awaitable<Connection::Outcome> Connection::answer_silence() {
  Request empty;
  empty.version = 11;
  empty.peer_uid = uid_;
  empty.remote = remote_;
  auto answer = co_await call_handler(server_.handler, std::move(empty));
  if (!answer) {
    close();
    co_return std::unexpected(ConnectionError{ConnectionErrorCode::failed, std::move(answer.error())});
  }
  (void)co_await write(*answer, 11, false, false);
  close();
  co_return Outcome{};
}

asio::awaitable<Connection::Outcome> Connection::serve() {
  struct StopWatching {
    SocketDeadline& deadline;
    ~StopWatching() { deadline.stop(); }
  } stop_watching{deadline_};
  const ServerOptions& options = server_.options;

  bool first = true;
  for (;;) {
    if (buffer_.size() == 0) {
      if (first && options.answer_silence_after) {
        // The deadline would close the socket; this wait must leave it open for the answer.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, *options.answer_silence_after);
        auto waited = co_await (socket_.async_wait(tcp::socket::wait_read, use_tuple) || timer.async_wait(use_tuple));
        if (waited.index() == 1) co_return co_await answer_silence();
      }
      auto waited = co_await await_bytes(first ? limits_.head_time : limits_.idle_time);
      if (waited) {
        if (first && waited == asio::error::eof && options.answer_silent_close) co_return co_await answer_silence();
        close();
        co_return Outcome{};  // idle, or the peer left between requests
      }
    }
    first = false;

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.head_bytes));
    // The request's own limit is known once its head is: the head is read without one.
    parser.body_limit(boost::none);
    deadline_.limit(limits_.head_time);
    auto [head_ec, head_n] = co_await http::async_read_header(socket_, buffer_, parser, use_tuple);
    deadline_.clear();
    if (head_ec) {
      // A head that did not arrive in time, or a peer that left, ends the connection quietly:
      // there is no one to answer.
      if (deadline_.expired() || !socket_.is_open() || head_ec == asio::error::operation_aborted) {
        close();
        co_return Outcome{};
      }
      if (peer_went_away(head_ec)) {
        close();
        co_return std::unexpected(ConnectionError{ConnectionErrorCode::peer_closed, std::string(kConnectionClosedEarly)});
      }
      Response refusal =
          head_ec == http::error::header_limit ? Response::text(431, "request head too large\n") : bad_request_answer();
      (void)co_await write(refusal, 11, false, false);
      co_await linger_and_close();
      co_return std::unexpected(ConnectionError{ConnectionErrorCode::failed, "bad request: " + head_ec.message()});
    }

    Request request = make_request(parser, remote_, uid_);
    const unsigned version = request.version;
    const bool head_only = request.method == "HEAD";
    bool keep_alive = options.keep_alive && parser.keep_alive();

    std::optional<Response> refusal;
    if (!framing_is_sound(request)) {
      refusal = bad_request_answer();
    } else if (options.access.check_headers && options.header_rule) {
      refusal = options.header_rule(request);
    } else if (options.access.check_headers) {
      refusal = check_request_headers(request);
      if (!refusal) refusal = foreign_target(request);
    }
    std::uint64_t body_limit = limits_.body_bytes;
    if (!refusal && options.body_limit_for) body_limit = options.body_limit_for(request).value_or(body_limit);
    if (!refusal && parser.content_length() && *parser.content_length() > body_limit) refusal = too_large_answer();
    parser.body_limit(body_limit);

    std::optional<std::string> origin;
    if (options.access.check_headers) origin = request_origin(request);
    auto expect = request.header("expect");
    // A handler may keep the request beyond its answer: the body source outlives it, reading
    // nothing once finished.
    auto body_source =
        std::make_shared<Body>(*this, parser, expect && iequals(*expect, "100-continue") && version == 11);
    Body& body = *body_source;
    HandlerResult answer;
    if (refusal) {
      answer = std::move(*refusal);
    } else {
      request.set_body_source(body_source);
      answer = co_await call_handler(server_.handler, std::move(request));
    }
    body.finish();

    Response response;
    switch (body.failure()) {
      case Body::Failure::too_large:
        response = too_large_answer();
        break;
      case Body::Failure::quiet:
        close();
        co_return Outcome{};
      case Body::Failure::broken:
        close();
        co_return std::unexpected(ConnectionError{ConnectionErrorCode::failed, body.failure_text()});
      case Body::Failure::none:
        if (!answer) {
          close();
          co_return std::unexpected(ConnectionError{ConnectionErrorCode::failed, std::move(answer.error())});
        }
        response = std::move(*answer);
        break;
    }

    if (response.take_over) {
      auto rest = buffer_.data();
      co_return TakeOverCall{std::move(response.take_over),
                             std::string(static_cast<const char*>(rest.data()), rest.size())};
    }
    if (options.access.check_headers && !refusal && !response.same_origin_only) apply_cors_origin(response, origin);

    // A body the handler left unread still sits in the connection: unless it is small enough to
    // drop, this answer is the connection's last.
    if (!parser.is_done() && (body.failure() != Body::Failure::none || !co_await body.drain())) keep_alive = false;
    auto connection = response.headers.get("connection");
    if (response.close || (connection && iequals(*connection, "close"))) keep_alive = false;

    boost::system::error_code write_ec;
    if (response.body_stream) {
      auto streamed = co_await write_streamed_response(socket_, deadline_, response, version, head_only, keep_alive,
                                                       limits_);
      write_ec = streamed.error;
      keep_alive = keep_alive && streamed.reusable;
    } else {
      write_ec = co_await write(response, version, head_only, keep_alive);
    }
    if (write_ec) {
      close();
      if (peer_went_away(write_ec) || deadline_.expired())
        co_return std::unexpected(ConnectionError{ConnectionErrorCode::peer_closed, std::string(kConnectionClosedEarly)});
      co_return std::unexpected(ConnectionError{ConnectionErrorCode::failed, "write: " + write_ec.message()});
    }
    if (!keep_alive) {
      if (parser.is_done()) {
        close();
      } else {
        co_await linger_and_close();
      }
      co_return Outcome{};
    }
  }
}

asio::awaitable<void> own_and_accept(tcp::acceptor acceptor, std::shared_ptr<const Server> server,
                                     AcceptLoopOptions options) {
  co_await accept_loop(acceptor, std::move(server), std::move(options));
}

// Runs on the connection's own strand: the coroutine's executor.
asio::awaitable<std::expected<void, ConnectionError>> serve_on_strand(tcp::socket socket,
                                                                  std::shared_ptr<const Server> server) {
  const ServerOptions& options = server->options;

  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  std::optional<uid_t> uid;
  if (options.access.check_peer) {
    auto allowed = check_peer(options.access, socket);
    if (!allowed) {
      base::log("{} refused connection from {}:{}: {}", options.log_tag, remote.address().to_string(), remote.port(),
                allowed.error());
      socket.close(ec);
      co_return std::expected<void, ConnectionError>{};
    }
    uid = *allowed;
  }

  std::optional<Connection::TakeOverCall> take_over;
  {
    Connection connection(socket, co_await asio::this_coro::executor, *server, uid, remote);
    auto outcome = co_await connection.serve_and_watch();
    if (!outcome) co_return std::unexpected(outcome.error());
    take_over = std::move(*outcome);
  }
  if (take_over) {
    // Built apart from the call: g++ 12 mishandles a temporary aggregate among a co_await's arguments.
    Upgraded upgraded{std::move(socket), std::move(take_over->buffered)};
    co_await take_over->take_over(std::move(upgraded));
  }
  co_return std::expected<void, ConnectionError>{};
}

asio::awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<const Server> server,
                                std::function<void(const ConnectionError&)> on_error) {
  auto result = co_await serve_on_strand(std::move(socket), server);
  if (!result && on_error) on_error(result.error());
}

}  // namespace

asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  // Made on an io_context's own executor type where it can be: every operation copies the
  // executor, and a strand of a type-erased executor costs a second indirection each time.
  const asio::any_io_executor pool = pool_of(executor);
  if (const auto* context = pool.target<asio::io_context::executor_type>()) return asio::make_strand(*context);
  return asio::make_strand(pool);
}

asio::awaitable<std::expected<void, ConnectionError>> serve_connection(tcp::socket socket,
                                                                   std::shared_ptr<const Server> server) {
  // A caller already running on the socket's own strand is where the connection belongs; a
  // strand inside it would only add a second queue to every completion.
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  if (is_strand(current) && current == socket.get_executor()) {
    co_return co_await serve_on_strand(std::move(socket), std::move(server));
  }
  // Otherwise the connection runs on a strand of its own.
  asio::any_io_executor strand = connection_strand(socket.get_executor());
  co_return co_await asio::co_spawn(strand, serve_on_strand(std::move(socket), std::move(server)), asio::use_awaitable);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Server> server,
                                  AcceptLoopOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const asio::any_io_executor pool = pool_of(acceptor.get_executor());
  // Asio opens and accepts without close-on-exec: without it every program we start (the web
  // engine's processes, sudo and the helper) would inherit our listening and client sockets.
  keep_from_children(acceptor.native_handle());
  for (;;) {
    // The connection's socket, its time limit and its coroutine share one strand, so that a
    // time-out never runs beside the connection's own code on another thread. The strand sits on
    // the threads themselves: made inside the acceptor's own strand, every connection would wait
    // its turn behind every other.
    asio::any_io_executor strand = connection_strand(options.connection_threads ? options.connection_threads() : pool);
    auto accepted = co_await accept_cloexec(acceptor, strand);
    if (!accepted) {
      const boost::system::error_code ec = accepted.error();
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (options.on_accept_error) options.on_accept_error(ec.message());
      asio::steady_timer pause(executor, options.accept_error_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(strand, serve_one(std::move(*accepted), server, options.on_connection_error), asio::detached);
  }
}

void spawn_accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Server> server, AcceptLoopOptions options) {
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, own_and_accept(std::move(acceptor), std::move(server), std::move(options)), asio::detached);
}

asio::awaitable<void> accept_loop(LoopbackAcceptors& acceptors, std::shared_ptr<const Server> server,
                                  AcceptLoopOptions options) {
  using namespace asio::experimental::awaitable_operators;
  if (!acceptors.v6) co_return co_await accept_loop(acceptors.v4, std::move(server), std::move(options));
  co_await (accept_loop(acceptors.v4, server, options) && accept_loop(*acceptors.v6, server, options));
}

namespace {

asio::awaitable<void> own_and_accept_both(LoopbackAcceptors acceptors, std::shared_ptr<const Server> server,
                                          AcceptLoopOptions options) {
  co_await accept_loop(acceptors, std::move(server), std::move(options));
}

}  // namespace

void spawn_accept_loop(LoopbackAcceptors acceptors, std::shared_ptr<const Server> server, AcceptLoopOptions options) {
  auto executor = acceptors.v4.get_executor();
  asio::co_spawn(executor, own_and_accept_both(std::move(acceptors), std::move(server), std::move(options)),
                 asio::detached);
}

}  // namespace td::net
