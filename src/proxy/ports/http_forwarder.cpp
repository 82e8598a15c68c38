#include "proxy/ports/http_forwarder.h"

#include <array>
#include <memory>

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
#include "net/cloexec_socket.h"
#include "net/http_server.h"
#include "net/send_now.h"

namespace td::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Parser = http::response_parser<http::buffer_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieceBytes = 16 * 1024;
constexpr std::uint32_t kAnswerHeadBytes = 64 * 1024;

bool peer_closed(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof;
}

std::string error_text(const boost::system::error_code& ec) {
  return peer_closed(ec) ? std::string(net::kConnectionClosedEarly) : ec.message();
}

// The upstream answer's body, read as the client takes it; the upstream connection closes with
// this object.
class UpstreamBody final : public net::BodyStream {
 public:
  UpstreamBody(tcp::socket socket, beast::flat_buffer buffer, std::unique_ptr<Parser> parser)
      : socket_(std::move(socket)), buffer_(std::move(buffer)), parser_(std::move(parser)),
        piece_(std::make_unique_for_overwrite<char[]>(kPieceBytes)) {}

  asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    if (failed_) co_return std::unexpected(*failed_);
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = piece_.get();
      body.size = kPieceBytes;
      boost::system::error_code ec;
      if (buffer_.size() > 0) {
        // What already arrived is parsed here, without a trip through the run time.
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
      }
      std::size_t got = kPieceBytes - parser_->get().body().size;
      if (!ec && got == 0 && !parser_->is_done()) {
        auto [read_ec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, use_tuple);
        ec = read_ec == http::error::need_buffer ? boost::system::error_code() : read_ec;
        got = kPieceBytes - parser_->get().body().size;
      }
      if (ec) {
        // What arrived before the failure still goes out; the failure ends the body after it.
        std::string text = error_text(ec);
        if (text.find("connection closed") == std::string::npos) base::log("[proxy] Client connection error: {}", text);
        failed_ = std::move(text);
        if (got > 0) co_return std::string_view(piece_.get(), got);
        co_return std::unexpected(*failed_);
      }
      if (got > 0) co_return std::string_view(piece_.get(), got);
    }
    co_return std::string_view();
  }

 private:
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<char[]> piece_;
  std::optional<std::string> failed_;
};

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
  const auto& fields = headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = net::iequals(fields[j].name, fields[i].name);
    if (seen) continue;
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (net::iequals(fields[j].name, fields[i].name)) out.add(fields[j].name, fields[j].value);
    }
  }
  return out;
}

bool dropped_answer_header(std::string_view name) {
  for (std::string_view dropped :
       {"connection", "keep-alive", "transfer-encoding", "x-frame-options", "content-security-policy"}) {
    if (net::iequals(name, dropped)) return true;
  }
  return false;
}

asio::awaitable<std::expected<ProxyResponse, std::string>> forward_http(net::Request& request, std::uint16_t port,
                                                                      std::string_view path) {
  // Closed on exec, as every socket of ours: a program started meanwhile would hold it open.
  auto opened = net::open_cloexec(co_await asio::this_coro::executor, tcp::v4());
  if (!opened) co_return std::unexpected(opened.error().message());
  tcp::socket socket = std::move(*opened);
  auto [connect_ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (connect_ec) co_return std::unexpected(connect_ec.message());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(body.error());

  // The request head, written here: every part of it comes from a request our server parsed,
  // so no value holds a line break.
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", request.method, upstream_target(request, path));
  bool framed = false;
  for (const net::Header& h : grouped_by_name(request.headers)) {
    // The client's connection options are for its connection to the proxy; this one serves
    // one exchange and says so below.
    if (net::iequals(h.name, "host") || net::iequals(h.name, "connection") || net::iequals(h.name, "keep-alive")) {
      continue;
    }
    // The body was read whole (and de-chunked): it goes up with its own length.
    if (net::iequals(h.name, "content-length") || net::iequals(h.name, "transfer-encoding")) {
      framed = true;
      continue;
    }
    fmt::format_to(std::back_inserter(head), "{}: {}\r\n", h.name, h.value);
  }
  if (framed || !body->empty()) fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", body->size());
  // The upstream closes first after its answer, so the closed connection waits out its
  // TIME_WAIT on the upstream's side and not on one of this computer's ephemeral ports, which a
  // connection per request would otherwise use up under load.
  fmt::format_to(std::back_inserter(head), "connection: close\r\nhost: 127.0.0.1:{}\r\n\r\n", port);

  // Written at once when it fits the socket's buffer; the rest (a large body) as the upstream
  // takes it.
  const std::array<asio::const_buffer, 2> request_bytes{asio::buffer(head), asio::buffer(*body)};
  auto sent = net::send_now(socket, request_bytes);
  if (!sent) co_return std::unexpected(error_text(sent.error()));
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(request_bytes);
  rest.consume(*sent);
  if (beast::buffer_bytes(rest) > 0) {
    auto [write_ec, written] = co_await asio::async_write(socket, rest, use_tuple);
    if (write_ec) co_return std::unexpected(error_text(write_ec));
  }

  // Room for a whole small answer: it then arrives in one read and leaves in one write.
  beast::flat_buffer buffer;
  buffer.reserve(kPieceBytes);
  std::unique_ptr<Parser> parser;
  for (;;) {
    parser = std::make_unique<Parser>();
    parser->header_limit(kAnswerHeadBytes);
    parser->body_limit(boost::none);
    if (request.method == "HEAD") parser->skip(true);
    auto [read_ec, n] = co_await http::async_read_header(socket, buffer, *parser, use_tuple);
    if (read_ec) co_return std::unexpected(error_text(read_ec));
    const unsigned status = parser->get().result_int();
    if (status == 101) co_return std::unexpected(std::string("the upstream switched protocols on a plain request"));
    if (status >= 200) break;  // an interim answer (100 Continue) is not the answer
  }

  ProxyResponse response;
  response.status = parser->get().result_int();
  net::Headers upstream;
  for (const auto& field : parser->get()) upstream.add(std::string(field.name_string()), std::string(field.value()));
  for (const net::Header& h : grouped_by_name(upstream)) {
    if (!dropped_answer_header(h.name)) response.headers.add(base::to_lower(h.name), h.value);
  }
  with_cors(response.headers);
  response.body_stream = std::make_shared<UpstreamBody>(std::move(socket), std::move(buffer), std::move(parser));
  co_return response;
}

}  // namespace td::proxy
