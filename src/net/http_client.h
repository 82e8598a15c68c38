#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "net/http_message.h"

// Outgoing HTTP(S) through libcurl. Blocking calls: run them on the blocking pool, never on an
// async worker. TLS peers are always verified; only http and https are spoken, also across
// redirects.

namespace td::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Whole transfer; zero means no limit.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  bool follow_redirects = true;
  long max_redirects = 10;
  std::string user_agent;  // empty: none is sent
  // Certificates trusted in place of the system's (a test authority); empty: the system's. Peers
  // are verified either way.
  std::string ca_file;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // of the final answer
  std::string body;
  std::string effective_url;  // after redirects
};

// One request; any HTTP status is an answer. Errors name the transport failure (no connection,
// time-out, TLS).
std::expected<HttpResponse, std::string> fetch(const HttpRequest& request);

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
