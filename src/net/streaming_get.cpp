/*
 * Runs one GET against a loopback port and hands out the body as it arrives. open makes the State,
 * connects, writes the request and feeds the parser until the head is complete; body bytes that
 * came with the head stay in parser.body. next gives out such stored bytes first and only then
 * reads the socket, racing the read against a timer. Both work on the same socket, parser and
 * buffer, so open has to come first and calls must not overlap.
 */
#include "net/streaming_get.h"

#include <array>
#include <optional>

#include <boost/asio/deferred.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <fmt/format.h>

#include "net/cloexec_socket.h"

namespace td::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

// Takes the status and hands on the body's bytes, chunked or not, as they are parsed.
class BodyParser final : public http::basic_parser<false> {
 public:
  int status = 0;
  std::string body;

 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  // The parser has already stripped the chunk framing, so both kinds of body end up as the same
  // plain bytes.
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

struct StreamingGet::State {
  explicit State(asio::ip::tcp::socket s) : socket(std::move(s)) {
    // Without eager the parser stops at the end of the head instead of going on into the body. The
    // limit is lifted because Beast's default would end a long event stream.
    parser.eager(true);
    parser.body_limit(boost::none);
  }
  asio::ip::tcp::socket socket;
  BodyParser parser;
  std::string unparsed;  // bytes the parser has not taken yet
  std::array<char, 16 * 1024> buffer{};

  // Feeds what was read; false with the reason when the answer cannot be parsed.
  std::optional<std::string> feed(std::string_view bytes) {
    // The parser may leave bytes untaken and wants them again together with what follows. If a
    // read ends in "HTTP/1.1 20", nothing is taken and need_more comes back; the next read's "0
    // OK" is then appended behind it.
    unparsed.append(bytes);
    while (!unparsed.empty() && !parser.is_done()) {
      error_code ec;
      const std::size_t used = parser.put(asio::buffer(unparsed), ec);
      unparsed.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return ec.message();
      // No error and no progress: another round with the same bytes would loop forever.
      if (used == 0) break;
    }
    return std::nullopt;
  }
};

// These are defined here because unique_ptr can destroy a State only where the type is complete;
// the header just declares it.
StreamingGet::StreamingGet() = default;
StreamingGet::~StreamingGet() = default;
StreamingGet::StreamingGet(StreamingGet&&) noexcept = default;
StreamingGet& StreamingGet::operator=(StreamingGet&&) noexcept = default;

asio::awaitable<std::expected<StreamingGet::Head, StreamingGet::OpenFailure>> StreamingGet::open(std::uint16_t port,
                                                                                  std::string target,
                                                                                  base::Duration head_limit) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = open_cloexec(executor, asio::ip::tcp::v4());
  if (!socket) co_return std::unexpected(OpenFailure{true, socket.error().message()});
  // Each open starts with a fresh socket and parser and destroys the State of an earlier one, so
  // no read may still be running on that.
  state_ = std::make_unique<State>(std::move(*socket));
  State& s = *state_;
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n\r\n", target,
      port);
  // Captures nothing and takes its data as parameters, which a coroutine keeps in its own frame.
  // An empty string means success, any other is the failure text.
  auto exchange = [](State& s, std::uint16_t port, std::string request) -> asio::awaitable<std::string> {
    error_code ec;
    co_await s.socket.async_connect({asio::ip::address_v4::loopback(), port},
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    co_await asio::async_write(s.socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    while (!s.parser.is_header_done()) {
      const std::size_t n =
          co_await s.socket.async_read_some(asio::buffer(s.buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec == asio::error::eof ? std::string("the connection closed before an answer") : ec.message();
      if (auto bad = s.feed({s.buffer.data(), n})) co_return *bad;
    }
    co_return std::string();
  };
  auto running = exchange(s, port, request);
  const auto failure = co_await base::within(head_limit, std::move(running));
  // No value means that the limit ran out. After close a later next reports ended instead of
  // reading on in a half-received head.
  if (!failure) {
    close();
    co_return std::unexpected(OpenFailure{false, "timed out"});
  }
  if (!failure->empty()) {
    close();
    co_return std::unexpected(OpenFailure{false, *failure});
  }
  // Any status counts as opened, a 404 too; judging it is left to the caller.
  co_return Head{s.parser.status};
}

asio::awaitable<StreamingGet::Read> StreamingGet::next(base::Duration limit) {
  if (!state_) co_return Read{Read::Kind::ended, {}, "not open"};
  State& s = *state_;
  // Stored bytes go out before the end is reported, so a short answer that came whole during open
  // still gives its body first and ended on the following call.
  if (!s.parser.body.empty()) co_return Read{Read::Kind::bytes, std::exchange(s.parser.body, {}), {}};
  if (s.parser.is_done()) co_return Read{Read::Kind::ended, {}, "the body ended"};

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // Both outcomes are read whatever finished first, so bytes that came as the time ran out are
  // kept, not dropped with the cancelled read.
  auto [order, read_error, n, timer_error] =
      co_await asio::experimental::make_parallel_group(s.socket.async_read_some(asio::buffer(s.buffer), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  // The count is looked at before the error, because a cancelled read can still have brought
  // bytes.
  if (n > 0) {
    if (auto bad = s.feed({s.buffer.data(), n})) co_return Read{Read::Kind::ended, {}, *bad};
    co_return Read{Read::Kind::bytes, std::exchange(s.parser.body, {}), {}};
  }
  // The read was cancelled with nothing received, as when the timer wins. Socket and parser are
  // untouched, so the next call can go on from here.
  if (read_error == asio::error::operation_aborted) co_return Read{Read::Kind::silent, {}, {}};
  if (read_error == asio::error::eof) {
    error_code ec;
    // A body with neither a length nor chunks ends with the connection. Only the parser knows
    // whether that was allowed: ec stays clear for a complete body and is set for one that was cut
    // short.
    s.parser.put_eof(ec);
    if (!s.parser.body.empty()) co_return Read{Read::Kind::bytes, std::exchange(s.parser.body, {}), {}};
    co_return Read{Read::Kind::ended, {}, ec ? ec.message() : std::string("the body ended")};
  }
  co_return Read{Read::Kind::ended, {}, read_error ? read_error.message() : std::string("the body ended")};
}

// Does nothing before open and can be repeated, as errors are ignored. The State stays in place,
// so a read still pending keeps the buffer it points into.
void StreamingGet::close() {
  if (!state_) return;
  error_code ignored;
  state_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  state_->socket.close(ignored);
}

}  // namespace td::net
