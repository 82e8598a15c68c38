#include "proxy/ports/http_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "net/body_stream.h"
#include "net/http_server.h"
#include "net/send_now.h"
#include "proxy/ports/relay_owner.h"

namespace td::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieceBytes = 16 * 1024;
constexpr std::uint32_t kAnswerHeadBytes = 64 * 1024;
// A request up to this size leaves in one segment of a fresh connection, which Nagle's rule
// never holds back: nothing of the connection is unacknowledged yet.
constexpr std::size_t kOneSegmentBytes = 1400;

bool peer_closed(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof;
}

std::string error_text(const boost::system::error_code& ec) {
  return peer_closed(ec) ? std::string(net::kConnectionClosedEarly) : ec.message();
}

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// The upstream answer's parser. Its fields go into our headers as they are parsed (names
// lower-cased, the dropped ones left out), without a container of Beast's in between, and its
// body into the piece given to it, as Beast's buffer body does.
class AnswerParser final : public http::basic_parser<false> {
 public:
  AnswerParser() { fields_.reserve(16); }

  unsigned status() const { return status_; }
  net::Headers& fields() { return fields_; }

  // Where the next piece of the body goes.
  void give(char* room, std::size_t size) {
    room_ = room;
    left_ = size;
    got_ = 0;
  }
  std::size_t got() const { return got_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    // Beast has read the framing fields for itself before they come here.
    if (dropped_answer_header(name)) return;
    std::string lowered(name);
    for (char& c : lowered) c = base::to_lower(c);
    fields_.add(std::move(lowered), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view body, beast::error_code& ec) {
    const std::size_t n = std::min(left_, body.size());
    if (n > 0) std::memcpy(room_ + got_, body.data(), n);
    got_ += n;
    left_ -= n;
    // What did not fit waits for the next piece.
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  unsigned status_ = 0;
  net::Headers fields_;
  char* room_ = nullptr;
  std::size_t left_ = 0;
  std::size_t got_ = 0;
};

// The upstream answer, its head read first, then its body as the client takes it; the upstream
// connection closes with this object. The parser and the piece live in it: one allocation.
class UpstreamBody final : public net::BodyStream {
 public:
  explicit UpstreamBody(tcp::socket socket) : socket_(std::move(socket)) {
    // Room for a whole small answer: it then arrives in one read and leaves in one write.
    buffer_.reserve(kPieceBytes);
  }

  // The answer's head, past any interim answers (100 Continue is not the answer), or the error
  // text of a closed or malformed one.
  asio::awaitable<std::expected<AnswerParser*, std::string>> read_head(bool head_request) {
    for (;;) {
      parser_.emplace();
      parser_->header_limit(kAnswerHeadBytes);
      parser_->body_limit(boost::none);
      if (head_request) parser_->skip(true);
      auto [read_ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, use_tuple);
      if (read_ec) co_return std::unexpected(error_text(read_ec));
      const unsigned status = parser_->status();
      if (status == 101) co_return std::unexpected(std::string("the upstream switched protocols on a plain request"));
      if (status >= 200) co_return &*parser_;
    }
  }

  asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    if (failed_) co_return std::unexpected(*failed_);
    while (!parser_->is_done()) {
      parser_->give(piece_.data(), piece_.size());
      boost::system::error_code ec;
      if (buffer_.size() > 0) {
        // What already arrived is parsed here, without a trip through the run time.
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
      }
      if (!ec && parser_->got() == 0 && !parser_->is_done()) {
        auto [read_ec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, use_tuple);
        ec = read_ec == http::error::need_buffer ? boost::system::error_code() : read_ec;
      }
      const std::size_t got = parser_->got();
      if (ec) {
        // What arrived before the failure still goes out; the failure ends the body after it.
        std::string text = error_text(ec);
        if (text.find("connection closed") == std::string::npos) base::log("[proxy] Client connection error: {}", text);
        failed_ = std::move(text);
        if (got > 0) co_return std::string_view(piece_.data(), got);
        co_return std::unexpected(*failed_);
      }
      if (got > 0) co_return std::string_view(piece_.data(), got);
    }
    co_return std::string_view();
  }

 private:
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<AnswerParser> parser_;
  std::array<char, kPieceBytes> piece_;  // left unfilled: only what the parser wrote is read
  std::optional<std::string> failed_;
};

// The upstream answer's headers as they go to the client (names lower-cased and the dropped ones
// left out by the parser): grouped by name as the client's own are, with room for the CORS
// headers.
net::Headers answer_headers(net::Headers fields) {
  const auto& list = fields.fields();
  bool repeats = false;
  for (std::size_t i = 1; i < list.size() && !repeats; ++i) {
    for (std::size_t j = 0; j < i && !repeats; ++j) repeats = list[i].name == list[j].name;
  }
  if (repeats) fields = grouped_by_name(fields);
  fields.reserve(fields.fields().size() + 2);
  return fields;
}

// The connection to the upstream, begun without waiting for it: on loopback it is mostly made by
// the time connect returns, so the request's first write usually needs no wait. Closed on exec,
// as every socket of ours: a program started meanwhile would hold it open.
std::expected<tcp::socket, boost::system::error_code> begin_connect(const asio::any_io_executor& executor,
                                                                    std::uint16_t port, bool& pending) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_error());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pending = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // Interrupted, the connection goes on being made as if it had not been.
    if (errno != EINPROGRESS && errno != EINTR) {
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    pending = true;
  }
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return socket;
}

// Waits until a begun connection is made or has failed.
asio::awaitable<boost::system::error_code> await_connected(tcp::socket& socket) {
  auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
  if (wait_ec) co_return wait_ec;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) co_return last_error();
  co_return boost::system::error_code(error, boost::system::system_category());
}

}  // namespace

std::string upstream_target(const net::Request& request, std::string_view path) {
  std::string target(path);
  if (request.target.find('?') != std::string::npos) {
    target.push_back('?');
    target.append(request.query());
  }
  return target;
}

net::Headers grouped_by_name(const net::Headers& headers) {
  net::Headers out;
  out.reserve(headers.fields().size());
  for_each_grouped(headers, [&out](const net::Header& h) { out.add(h.name, h.value); });
  return out;
}

bool dropped_answer_header(std::string_view name) {
  // The upstream's own framing and content policies stay: the page is shown under a name of ours,
  // and what it asks to keep other sites from doing with it still holds there.
  for (std::string_view dropped : {"connection", "keep-alive", "transfer-encoding"}) {
    if (net::iequals(name, dropped)) return true;
  }
  return false;
}

asio::awaitable<std::expected<ProxyResponse, std::string>> forward_http(net::Request& request, std::uint16_t port,
                                                                      std::string_view path) {
  bool pending = false;
  auto begun = begin_connect(co_await asio::this_coro::executor, port, pending);
  if (!begun) co_return std::unexpected(begun.error().message());
  tcp::socket socket = std::move(*begun);
  // Nothing goes out, and nothing comes back to the page, before the kernel has told who holds
  // the other end; a body still in the client's connection is read only once the upstream is
  // there and may take it: a port that refuses, or is another account's, leaves it unread.
  if (pending) {
    if (auto ec = co_await await_connected(socket)) co_return std::unexpected(ec.message());
  }
  if (auto refusal = co_await refuse_unless_relayable(socket, port)) co_return std::move(*refusal);

  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(body.error());

  // The request head, written here: every part of it comes from a request our server parsed,
  // so no value holds a line break.
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", request.method, upstream_target(request, path));
  bool framed = false;
  for_each_grouped(request.headers, [&](const net::Header& h) {
    // The client's connection options are for its connection to the proxy; this one serves
    // one exchange and says so below.
    if (net::iequals(h.name, "host") || net::iequals(h.name, "connection") || net::iequals(h.name, "keep-alive")) {
      return;
    }
    // The body was read whole (and de-chunked): it goes up with its own length.
    if (net::iequals(h.name, "content-length") || net::iequals(h.name, "transfer-encoding")) {
      framed = true;
      return;
    }
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  });
  if (framed || !body->empty()) fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", body->size());
  // The upstream closes first after its answer, so the closed connection waits out its
  // TIME_WAIT on the upstream's side and not on one of this computer's ephemeral ports, which a
  // connection per request would otherwise use up under load.
  fmt::format_to(std::back_inserter(head), "connection: close\r\nhost: 127.0.0.1:{}\r\n\r\n", port);

  // A larger request may leave in several writes, whose last pieces must not wait for the
  // upstream's acknowledgements.
  if (head.size() + body->size() > kOneSegmentBytes) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }
  // Written at once when it fits the socket's buffer (and the connection is made: a connection
  // still being made takes nothing yet); the rest (a large body) as the upstream takes it.
  const std::array<asio::const_buffer, 2> request_bytes{asio::buffer(head), asio::buffer(*body)};
  auto sent = net::send_now(socket, request_bytes);
  if (!sent) co_return std::unexpected(error_text(sent.error()));
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(request_bytes);
  rest.consume(*sent);
  if (beast::buffer_bytes(rest) > 0) {
    auto [write_ec, written] = co_await asio::async_write(socket, rest, use_tuple);
    if (write_ec) co_return std::unexpected(error_text(write_ec));
  }

  auto answer = std::make_shared<UpstreamBody>(std::move(socket));
  auto parsed = co_await answer->read_head(request.method == "HEAD");
  if (!parsed) co_return std::unexpected(parsed.error());
  ProxyResponse response;
  response.status = (*parsed)->status();
  response.headers = answer_headers(std::move((*parsed)->fields()));
  with_cors(response.headers);
  response.body_stream = std::move(answer);
  co_return response;
}

}  // namespace td::proxy
