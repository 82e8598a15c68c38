/*
 * Writes a server-sent event stream by hand onto a socket taken over from the HTTP server. start()
 * sends the response head and only then hands out an EventStream; send() and comment() format
 * their text and pass it to write_text(), which all writes go through. Wait for one write to
 * finish before starting the next, or their bytes may interleave.
 */
#include "net/event_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace td::net {
namespace {

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Field values must stay on their line.
std::string one_line(std::string_view text) {
  // Each CR or LF becomes one space, so a value cannot begin a field or header of its own.
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::string format_event(std::string_view data, std::string_view event, std::string_view id) {
  std::string out;
  if (!event.empty()) out += fmt::format("event: {}\n", one_line(event));
  if (!id.empty()) out += fmt::format("id: {}\n", one_line(id));
  // Each line of the data gets its own "data: " field: "a\r\nb" becomes "data: a", "data: b" and
  // the blank line that ends the event. Empty data still yields one empty field.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = data.find('\n', start);
    std::string_view line = data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

boost::asio::awaitable<std::expected<EventStream, std::string>> EventStream::start(Upgraded connection,
                                                                                 const Headers& extra) {
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n";
  for (const Header& h : extra) head += fmt::format("{}: {}\r\n", one_line(h.name), one_line(h.value));
  head += "\r\n";
  EventStream stream(std::move(connection.socket));
  auto written = co_await stream.write_text(std::move(head));
  // On failure the local stream is destroyed, which closes the socket.
  if (!written) co_return std::unexpected(written.error());
  co_return std::move(stream);
}

boost::asio::awaitable<std::expected<void, std::string>> EventStream::send(std::string_view data,
                                                                          std::string_view event,
                                                                          std::string_view id) {
  co_return co_await write_text(format_event(data, event, id));
}

boost::asio::awaitable<std::expected<void, std::string>> EventStream::comment(std::string_view text) {
  // Clients ignore lines that start with a colon, so this sends bytes without raising an event.
  co_return co_await write_text(fmt::format(": {}\n\n", one_line(text)));
}

void EventStream::close() {
  // Errors are dropped because the peer may already have disconnected.
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Takes the text by value: the coroutine frame then keeps the buffer alive until the whole write
// is done.
boost::asio::awaitable<std::expected<void, std::string>> EventStream::write_text(std::string text) {
  auto [ec, n] = co_await boost::asio::async_write(socket_, boost::asio::buffer(text), use_tuple);
  if (ec) co_return std::unexpected(fmt::format("event stream: {}", ec.message()));
  co_return std::expected<void, std::string>{};
}

}  // namespace td::net
