/*
 * Sends one answer whose body comes piece by piece from a BodyStream, choosing a framing once and
 * keeping to it. write_streamed_response reads the declared length, picks the framing, has
 * head_text build a matching head and then loops: take a piece, frame it, pass the buffers to
 * send. The head waits for the first piece, so nothing reaches the client until the source has
 * answered once. The result tells the caller whether the connection is still at a clean message
 * border and can be used again.
 */
#include "net/streamed_response.h"

#include <array>
#include <charconv>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "net/body_stream.h"
#include "net/send_now.h"

namespace td::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kCrlf = "\r\n";

// The whole value has to be digits: "12" gives 12, while "12 ", "+12" and a number beyond 64 bits
// give nothing, and the body is then framed as if no length had been declared.
std::optional<std::uint64_t> declared_length(const Headers& headers) {
  auto value = headers.get("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

enum class Framing { none, length, chunked, until_close };

std::string head_text(const Response& response, unsigned version, Framing framing, std::optional<std::uint64_t> length,
                      bool keep_alive) {
  std::string out;
  // Room for the whole head, so that it is built in one allocation.
  std::size_t room = 128;
  for (const Header& h : response.headers) room += h.name.size() + h.value.size() + 4;
  out.reserve(room);
  const auto status = http::int_to_status(response.status);
  // Any version but 10 is answered as HTTP/1.1. A status Beast does not know gets an empty reason,
  // which the status line allows as long as the space before it stays.
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, response.status,
                 status == http::status::unknown ? std::string_view()
                                                 : std::string_view(http::obsolete_reason(status)));
  for (const Header& h : response.headers) {
    // These three are written below from the framing and keep_alive; the handler's own copies
    // could give a second length or contradict the chunked framing.
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding") || iequals(h.name, "connection")) {
      continue;
    }
    append_header_text(out, h.name);
    out.append(": ");
    append_header_text(out, h.value);
    out.append(kCrlf);
  }
  // A body-less answer (HEAD, 204, 304) keeps the length the handler gave.
  if (length && (framing == Framing::length || framing == Framing::none)) {
    fmt::format_to(std::back_inserter(out), "content-length: {}\r\n", *length);
  }
  if (framing == Framing::chunked) out.append("transfer-encoding: chunked\r\n");
  if (!keep_alive) {
    out.append("connection: close\r\n");
  } else if (version == 10) {
    // HTTP/1.1 keeps a connection open by default, so only a 1.0 client has to be told.
    out.append("connection: keep-alive\r\n");
  }
  out.append(kCrlf);
  return out;
}

// Writes all of the buffers: at once where the socket takes them, and what is left with the
// write limit.
asio::awaitable<boost::system::error_code> send(asio::ip::tcp::socket& socket, SocketDeadline& deadline,
                                                std::span<const asio::const_buffer> buffers,
                                                std::chrono::milliseconds limit) {
  auto sent = send_now(socket, buffers);
  if (!sent) co_return sent.error();
  boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
  // Drops what the socket already took, across buffer borders: with a 200-byte head and a 50-byte
  // piece, 220 bytes taken leave the last 30 of the piece.
  rest.consume(*sent);
  if (boost::beast::buffer_bytes(rest) == 0) co_return boost::system::error_code();
  deadline.limit(limit);
  auto [write_ec, written] = co_await asio::async_write(socket, rest, use_tuple);
  deadline.clear();
  co_return write_ec;
}

}  // namespace

asio::awaitable<StreamedWrite> write_streamed_response(asio::ip::tcp::socket& socket, SocketDeadline& deadline,
                                                       Response& response, unsigned version, bool head_only,
                                                       bool keep_alive, const ServerLimits& limits) {
  const bool no_body = head_only || response.status < 200 || response.status == 204 || response.status == 304;
  const auto length = declared_length(response.headers);
  // The first match wins: a 304 with a length is none, a 200 with a length is length for either
  // version, and a 200 without one is chunked only for version 11, as HTTP/1.0 has no chunks.
  const Framing framing = no_body ? Framing::none
                          : length ? Framing::length
                          : version == 11 ? Framing::chunked
                                          : Framing::until_close;
  // Only the close marks the end of such a body, so this has to come before head_text writes the
  // connection header.
  if (framing == Framing::until_close) keep_alive = false;
  std::string head = head_text(response, version, framing, length, keep_alive);
  BodyStream* body = response.body_stream.get();

  const asio::const_buffer head_only_buffer = asio::buffer(head);
  if (framing == Framing::none || !body) {
    auto ec = co_await send(socket, deadline, std::span(&head_only_buffer, 1), limits.write_time);
    co_return StreamedWrite{ec, keep_alive && framing == Framing::none};
  }

  // The head goes out with the first piece, so that a small answer takes one write.
  std::uint64_t left = length.value_or(0);
  bool first = true;
  for (;;) {
    // The source may take its time (an event stream); only writes are limited.
    auto piece = co_await body->next();
    // No piece is not the same as an empty one, which is the normal end. Here a chunked body goes
    // without its last chunk, so the client does not take it for complete.
    if (!piece) {
      if (first) co_await send(socket, deadline, std::span(&head_only_buffer, 1), limits.write_time);
      co_return StreamedWrite{{}, false};
    }
    std::string_view data = *piece;
    const bool done = data.empty();
    // Bytes past the declared length would be read as the start of the next answer. With 30
    // declared and pieces of 20 and 15, the second is cut to 10.
    if (framing == Framing::length && data.size() > left) data = data.substr(0, static_cast<std::size_t>(left));

    std::array<asio::const_buffer, 5> buffers;
    std::size_t count = 0;
    if (first) buffers[count++] = asio::buffer(head);
    // Has to live until send returns, because the buffers only point at it. A piece of 26 bytes
    // gives "1a" and the line end.
    char size_line[24];
    if (framing == Framing::chunked) {
      if (done) {
        static constexpr std::string_view kLast = "0\r\n\r\n";
        buffers[count++] = asio::buffer(kLast.data(), kLast.size());
      } else {
        auto end = fmt::format_to(size_line, "{:x}\r\n", data.size());
        buffers[count++] = asio::buffer(size_line, static_cast<std::size_t>(end - size_line));
        buffers[count++] = asio::buffer(data.data(), data.size());
        buffers[count++] = asio::buffer(kCrlf.data(), kCrlf.size());
      }
    } else if (!data.empty()) {
      buffers[count++] = asio::buffer(data.data(), data.size());
    }
    // Nothing is left to write when an unchunked body ends after its head has gone out.
    if (count > 0) {
      auto ec = co_await send(socket, deadline, std::span<const asio::const_buffer>(buffers.data(), count), limits.write_time);
      if (ec) co_return StreamedWrite{ec, false};
    }
    first = false;
    if (framing == Framing::length) {
      left -= data.size();
      if (left == 0) co_return StreamedWrite{{}, keep_alive};
      if (done) co_return StreamedWrite{{}, false};  // shorter than it said: the client must see the cut
    } else if (done) {
      co_return StreamedWrite{{}, keep_alive};
    }
  }
}

}  // namespace td::net
