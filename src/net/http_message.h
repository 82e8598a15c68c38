#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.h"

// Plain request and response values for handlers of our HTTP servers. Beast stays inside net/:
// handlers see only these types.

namespace td::net {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Header fields in the order they came or were added. Names compare without regard to ASCII case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  // The first value of the field, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  std::size_t count(std::string_view name) const;

  void add(std::string name, std::string value);
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  // Replaces every field of that name by one field, at the place of the first one (or the end).
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<Header>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<Header> fields_;
};

using base::iequals;

// Appends a header's name or value as it may go on the wire: a line break inside it would start
// a header of its own, so each CR and LF becomes a space.
void append_header_text(std::string& out, std::string_view text);

// Where a request's body comes from. The server hands the handler a request whose body has not
// been read; reading it is the handler's choice (a refused request never reads it).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_all() = 0;
  // The next piece of the body as it arrives; empty once the body is complete.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_some() = 0;
};

class Request {
 public:
  std::string method;  // as sent: "GET", "POST", or an extension method
  std::string target;  // the request target as sent: path and query
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::optional<uid_t> peer_uid;  // the connecting process's user, when the server checked it
  boost::asio::ip::tcp::endpoint remote;

  // The path of the target: up to the first "?" (or "#"), "/" when empty. Never decoded.
  std::string_view path() const;
  // The text after the first "?", empty when there is none. Never decoded.
  std::string_view query() const;
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }

  // The whole body, read from the connection on first use and kept. A body over the server's
  // limit or one that stops arriving gives an error (the server then answers or closes).
  boost::asio::awaitable<std::expected<std::string, std::string>> read_body();
  // The body piece by piece as it arrives (a relay passes each piece on), none of it kept: empty
  // once the body is complete. A body read this way holds no more than a piece and the
  // connection's read buffer, so it takes none of the server's turns for large bodies. A body
  // already read (or set) comes as one piece; read_body fails once pieces were taken.
  boost::asio::awaitable<std::expected<std::string, std::string>> read_body_piece();
  // The body, once read (or set), without reading.
  const std::optional<std::string>& body() const { return body_; }
  // For requests made in memory (tests, relays): the body is this text.
  void set_body(std::string body) {
    body_ = std::move(body);
    source_.reset();
  }
  void set_body_source(std::shared_ptr<BodySource> source) { source_ = std::move(source); }

 private:
  std::optional<std::string> body_;
  std::shared_ptr<BodySource> source_;
  bool pieces_taken_ = false;
};

// A connection a handler takes over (WebSocket upgrade, event streams): the socket and any
// bytes the server had already read past the request head. The handler keeps what it needs of
// the request in its function.
struct Upgraded {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
};

using TakeOver = std::function<boost::asio::awaitable<void>(Upgraded)>;

class BodyStream;  // net/body_stream.h

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here piece by piece instead (`body` is not sent).
  std::shared_ptr<BodyStream> body_stream;
  // Close the connection after this answer ("connection: close" is sent).
  bool close = false;
  // An answer no other origin may read: the server names no allowed origin on it (the proxy's
  // refusals of a bad request and of a time-out).
  bool same_origin_only = false;
  // When set, nothing is written: the handler's function gets the connection instead.
  TakeOver take_over;

  static Response text(unsigned status, std::string body, std::string content_type = "text/plain");
  static Response json_text(unsigned status, std::string json);
  static Response upgrade(TakeOver fn) {
    Response r;
    r.take_over = std::move(fn);
    return r;
  }
};

// A handler's result: the answer, or a server-level error that ends the connection without one.
using HandlerResult = std::expected<Response, std::string>;
using Handler = std::function<boost::asio::awaitable<HandlerResult>(Request)>;

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool is_visible_ascii(std::string_view text);

}  // namespace td::net
