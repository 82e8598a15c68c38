#include "proxy/ports/http_forwarder.h"

#include <algorithm>
#include <array>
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
#include "proxy/ports/upstream.h"

namespace td::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieceBytes = 64 * 1024;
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

// The upstream answer, its head read first, then its body as the client takes it. A connection
// whose answer came whole and which the upstream keeps open goes back to the idle ones for the
// next request; any other closes with this object. The parser and the piece live in it: one
// allocation.
class UpstreamBody final : public net::BodyStream {
 public:
  UpstreamBody(Upstream upstream, UpstreamSocket socket, const base::Clock& clock)
      : upstream_(std::move(upstream)), socket_(std::move(socket)), clock_(clock) {
    // Room for a whole small answer: it then arrives in one read and leaves in one write.
    buffer_.reserve(kPieceBytes);
  }

  // The answer's head, past any interim answers (100 Continue is not the answer), or the error
  // text of a closed or malformed one; `got_any` tells whether any byte of an answer came.
  asio::awaitable<std::expected<AnswerParser*, std::string>> read_head(bool head_request, bool& got_any) {
    got_any = false;
    for (;;) {
      parser_.emplace();
      parser_->header_limit(kAnswerHeadBytes);
      parser_->body_limit(boost::none);
      if (head_request) parser_->skip(true);
      auto [read_ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, use_tuple);
      if (n > 0 || buffer_.size() > 0) got_any = true;
      if (read_ec) co_return std::unexpected(error_text(read_ec));
      const unsigned status = parser_->status();
      if (status == 101) co_return std::unexpected(std::string("the upstream switched protocols on a plain request"));
      if (status >= 200) {
        if (parser_->is_done()) finish();
        co_return &*parser_;
      }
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
        if (!peer_closed(ec)) base::log("[proxy] Client connection error: {}", text);
        failed_ = std::move(text);
        if (got > 0) co_return std::string_view(piece_.data(), got);
        co_return std::unexpected(*failed_);
      }
      if (parser_->is_done()) finish();
      if (got > 0) co_return std::string_view(piece_.data(), got);
    }
    co_return std::string_view();
  }

 private:
  // The answer is whole: the connection may serve the next request, unless the upstream ends it
  // (its "connection: close", an HTTP/1.0 answer, a body that ends with the connection) or sent
  // more than the answer.
  void finish() {
    if (kept_ || !socket_.is_open()) return;
    kept_ = true;
    if (parser_->keep_alive() && buffer_.size() == 0) keep_idle(upstream_, std::move(socket_), clock_);
  }

  Upstream upstream_;
  UpstreamSocket socket_;
  const base::Clock& clock_;
  bool kept_ = false;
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

// A request the upstream may get twice without harm: one sent on a kept connection that the
// upstream closed at the same moment never reached it, and is sent again on a fresh one.
bool safe_to_resend(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// The request head as the upstream gets it. Every part of it comes from a request our server
// parsed, so no value holds a line break.
std::string request_head(const net::Request& request, const Upstream& upstream, std::string_view path,
                         std::size_t body_size) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", request.method, upstream_target(request, path));
  const std::optional<std::string> own_address = upstream.own_address();
  bool framed = false;
  for_each_grouped(request.headers, [&](const net::Header& h) {
    // The client's connection options are for its connection to us; this one is kept alive as
    // the upstream allows.
    if (net::iequals(h.name, "connection") || net::iequals(h.name, "keep-alive")) return;
    if (own_address && net::iequals(h.name, "host")) return;
    // The body was read whole (and de-chunked): it goes up with its own length.
    if (net::iequals(h.name, "content-length") || net::iequals(h.name, "transfer-encoding")) {
      framed = true;
      return;
    }
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  });
  if (framed || body_size > 0) fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", body_size);
  if (own_address) fmt::format_to(std::back_inserter(head), "host: {}\r\n", *own_address);
  head.append("\r\n");
  return head;
}

// One try of the exchange on `socket`: the request out, the answer's head in.
struct Try {
  std::expected<ProxyResponse, std::string> answer;
  bool reached = false;  // some byte of an answer came back
};

asio::awaitable<Try> exchange(UpstreamSocket socket, const Upstream& upstream, const base::Clock& clock,
                              const std::string& head, const std::string& body, bool head_request) {
  // A larger request may leave in several writes, whose last pieces must not wait for the
  // upstream's acknowledgements.
  if (upstream.kind == Upstream::Kind::port && head.size() + body.size() > kOneSegmentBytes) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }
  // Written at once when it fits the socket's buffer (and the connection is made: a connection
  // still being made takes nothing yet); the rest (a large body) as the upstream takes it.
  const std::array<asio::const_buffer, 2> request_bytes{asio::buffer(head), asio::buffer(body)};
  auto sent = net::send_now(socket, request_bytes);
  if (!sent) co_return Try{std::unexpected(error_text(sent.error())), false};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(request_bytes);
  rest.consume(*sent);
  if (beast::buffer_bytes(rest) > 0) {
    auto [write_ec, written] = co_await asio::async_write(socket, rest, use_tuple);
    if (write_ec) co_return Try{std::unexpected(error_text(write_ec)), false};
  }
  auto answer = std::make_shared<UpstreamBody>(upstream, std::move(socket), clock);
  bool got_any = false;
  auto parsed = co_await answer->read_head(head_request, got_any);
  if (!parsed) co_return Try{std::unexpected(parsed.error()), got_any};
  ProxyResponse response;
  response.status = (*parsed)->status();
  response.headers = answer_headers(std::move((*parsed)->fields()));
  // The editor's answers are the editor's own page: no other origin is told it may call it.
  if (upstream.kind == Upstream::Kind::port) with_cors(response.headers);
  response.body_stream = std::move(answer);
  co_return Try{std::move(response), true};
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

asio::awaitable<std::expected<ProxyResponse, std::string>> forward_http(net::Request& request,
                                                                      const Upstream& upstream,
                                                                      std::string_view path,
                                                                      const base::Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  // A kept connection was judged when it was made; a fresh one is judged before anything goes out,
  // and nothing comes back to the page before the kernel has told who holds the other end. A body
  // still in the client's connection is read only once the upstream is there and may take it: an
  // upstream that refuses, or is another account's, leaves it unread.
  std::optional<UpstreamSocket> kept = take_idle(upstream, executor, clock);
  const bool reused = kept.has_value();
  if (!kept) {
    auto made = co_await connect_upstream(upstream, executor);
    if (!made) {
      if (auto* refusal = std::get_if<ProxyResponse>(&made.error())) co_return std::move(*refusal);
      co_return std::unexpected(std::get<std::string>(made.error()));
    }
    kept.emplace(std::move(*made));
  }

  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string head = request_head(request, upstream, path, body->size());
  const bool head_request = request.method == "HEAD";

  Try first = co_await exchange(std::move(*kept), upstream, clock, head, *body, head_request);
  if (first.answer || !reused || first.reached || !safe_to_resend(request.method)) co_return std::move(first.answer);
  // The kept connection was gone before the request reached the upstream.
  auto made = co_await connect_upstream(upstream, executor);
  if (!made) {
    if (auto* refusal = std::get_if<ProxyResponse>(&made.error())) co_return std::move(*refusal);
    co_return std::unexpected(std::get<std::string>(made.error()));
  }
  Try second = co_await exchange(std::move(*made), upstream, clock, head, *body, head_request);
  co_return std::move(second.answer);
}

}  // namespace td::proxy
