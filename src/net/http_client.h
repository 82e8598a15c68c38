#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/slot.h"
#include "net/http_message.h"

// Outgoing HTTP(S) through libcurl. Blocking calls: run them on the blocking pool, never on an
// async worker. TLS peers are always verified; only the schemes a request allows are spoken, also
// across redirects.

namespace td::net {

// Proxies from the environment would route loopback calls elsewhere.
inline constexpr std::string_view kLoopbackNoProxy = "127.0.0.1,localhost,::1";

// The head of the final answer (after any redirects followed), before its body.
struct ResponseHead {
  long status = 0;
  std::string status_line;  // "404 Not Found": the code and the server's reason phrase
  Headers headers;
  std::optional<std::uint64_t> content_length;  // as the server announced it
};

// Both ends of a connection, as the kernel numbers them.
struct ConnectionEnds {
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  std::string local_ip;
  std::uint16_t local_port = 0;
};

// What HttpRequest::read_body answers when no bytes have come yet.
inline constexpr std::size_t kBodyNotYet = static_cast<std::size_t>(-1);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The body taken from here instead, as the transfer sends it (a relay passes on what its caller
  // sends): each call fills at most `size` bytes of `buffer` and says how many, 0 at the body's
  // end, kBodyNotYet when nothing has come yet (the transfer goes on reading the answer and asks
  // again within a few milliseconds); none stops the transfer (kind stopped). A call may wait a
  // moment for bytes, never long: the transfer reads nothing meanwhile. The request names
  // body_length as its length, or goes chunked without one.
  std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> read_body{};
  std::optional<std::uint64_t> body_length{};
  // Schemes spoken, for the URL and every redirect ("https" alone for downloads from outside).
  std::string protocols = "http,https";
  // Whole transfer; zero means no limit.
  std::chrono::milliseconds timeout{30'000};
  // Zero leaves libcurl's own limit (300 s).
  std::chrono::milliseconds connect_timeout{10'000};
  // Until the final answer's head has arrived.
  std::optional<std::chrono::milliseconds> head_timeout{};
  // After the head: the longest the body may stay silent.
  std::optional<std::chrono::milliseconds> stall_timeout{};
  bool follow_redirects = true;
  long max_redirects = 10;
  std::string user_agent;  // empty: none is sent
  // Hosts reached without a proxy; none takes the environment's no_proxy as it is.
  std::optional<std::string> no_proxy = std::string(kLoopbackNoProxy);
  // Runs once, just before the first byte of the final answer's body, or when the answer has ended
  // without one (complete, or short of its announced length); false stops the transfer.
  std::function<bool(const ResponseHead&)> on_head{};
  // Receives the final answer's body as it arrives instead of collecting it; false stops.
  std::function<bool(std::string_view chunk)> on_body{};
  // Certificates trusted in place of the system's (a test authority); empty: the system's. Peers
  // are verified either way.
  std::string ca_file;
  // Asked about every connection just before it is made, with the address it goes to (after the
  // name was resolved, so no name can point it elsewhere); a reason refuses the connection and
  // becomes the error's message (kind refused).
  std::function<std::optional<std::string>(std::string_view ip, std::uint16_t port)> refuse_peer{};
  // Asked about every connection once it is made and before anything is sent on it, with both of
  // its ends; a reason drops it unused and becomes the error's message (kind refused). This judges
  // the very socket the request goes out on: a listener that took the port after any earlier look
  // gets nothing.
  std::function<std::optional<std::string>(const ConnectionEnds& ends)> check_connection{};
  // Where set, the request goes over this Unix socket instead (the URL still names the Host the
  // server hears); refuse_peer and check_connection do not apply to it.
  std::string unix_socket;
};

struct HttpResponse {
  long status = 0;
  std::string status_line;
  Headers headers;  // of the final answer
  std::string body;  // empty when on_body took it
  std::string effective_url;  // after redirects
};

struct HttpFailure {
  enum class Kind {
    refused,        // nothing took the connection (refused, or the host is unreachable)
    no_connection,  // the name did not resolve, or TLS failed: no usable connection
    timed_out,      // the request's timeout or connect_timeout ran out
    head_timeout,   // head_timeout ran out before the head
    stalled,        // the body fell silent for stall_timeout
    cut_short,      // the body ended before its announced length
    stopped,        // on_head or on_body asked to stop
    transport,      // any other failure
  };
  Kind kind = Kind::transport;
  std::string message;  // what failed, in libcurl's words or the limit that ran out
  std::string detail;   // libcurl's detail for this transfer, often empty
  bool connected = false;      // the connection had been set up (TCP, and TLS for https)
  bool head_received = false;  // the final answer's head had arrived
  // refuse_peer or check_connection turned the connection down (the message is their reason).
  bool turned_down = false;

  // "<message> (<detail>)", or the message alone.
  std::string text() const;
};

// One request, the answer read as it arrives; any HTTP status is an answer.
std::expected<HttpResponse, HttpFailure> exchange(const HttpRequest& request);

// One request with the body collected; any HTTP status is an answer. Errors name the transport
// failure (no connection, time-out, TLS).
std::expected<HttpResponse, std::string> fetch(const HttpRequest& request);

// fetch as set-up's gates and checks ask the desktop's own servers, handed to them; a test hands in
// one that answers in their place.
struct HttpClient {
  std::function<std::expected<HttpResponse, std::string>(const HttpRequest& request)> fetch = net::fetch;
};

// POST of a JSON text with "Content-Type: application/json"; the answer's text whatever its
// status.
std::expected<std::string, std::string> post_json(const std::string& url, const std::string& json,
                                                  std::chrono::milliseconds timeout, const Headers& extra = {});

struct DownloadRequest {
  std::string url;
  std::filesystem::path path;
  Headers headers;
  // Continue a partial file with a Range request; a server that ignores the range starts the
  // file over.
  bool resume = false;
  std::chrono::milliseconds connect_timeout{15'000};
  // Give up when no byte arrives for this long; zero waits for ever.
  std::chrono::milliseconds stall_timeout{60'000};
  // Whole transfer; zero means no limit.
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = true;
  // Called as bytes arrive with the bytes of the file so far and the expected total (0 while
  // unknown); answering false cancels the download.
  std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
};

struct DownloadResult {
  long status = 0;
  std::uint64_t bytes = 0;          // size of the file now
  std::uint64_t resumed_from = 0;   // bytes kept from before
  std::string effective_url;
};

// Streams the body into the file. A status outside 200 to 299 is an error ("HTTP 404") and
// leaves an existing partial file untouched; a transfer that fails part way keeps what arrived.
std::expected<DownloadResult, std::string> download_to_file(const DownloadRequest& request);

}  // namespace td::net
