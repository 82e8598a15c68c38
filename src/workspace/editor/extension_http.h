#pragma once

// One HTTP exchange with the editor extension on a loopback port, through net/. Blocking: run
// it on a worker that may block. Before connecting it checks who owns the listening socket, so
// that another local user squatting an extension port receives no request.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace td::workspace {

struct ExtensionExchange {
  std::string method = "GET";
  uint16_t port = 0;
  std::string path = "/";
  // Sent as "Content-Type: application/json" when set.
  std::optional<std::string> json_body{};
  // Covers connecting, sending and the head of the answer.
  std::optional<std::chrono::milliseconds> head_limit{};
  // Covers the whole exchange, body included.
  std::optional<std::chrono::milliseconds> total_limit{};
  // After the head: the longest silence of the body.
  std::optional<std::chrono::milliseconds> stall_limit{};
  // Receives the body of a 2xx answer as it arrives instead of collecting it; false stops the
  // exchange. The body of any other status is collected as usual.
  std::function<bool(std::string_view chunk)> on_body{};
};

struct ExtensionAnswer {
  long status = 0;
  std::string status_line;  // "404 Not Found": the code and its reason phrase
  std::string body;         // empty when streamed
};

struct ExtensionFailure {
  enum class Kind {
    untrusted,     // the port's listener belongs to another user; nothing was sent
    not_connected, // no connection (refused, unreachable)
    head_timeout,  // head_limit ran out before the head
    total_timeout, // total_limit ran out
    stalled,       // the body fell silent for stall_limit
    transport,     // any other failure before the head
    body,          // a failure while reading the body
    stopped,       // on_body asked to stop
  };
  Kind kind = Kind::transport;
  std::string text;
};

std::expected<ExtensionAnswer, ExtensionFailure> extension_exchange(const ExtensionExchange& exchange);

// "http://127.0.0.1:<port><path>".
std::string extension_url(uint16_t port, std::string_view path);

// The uid owning a socket listening on 127.0.0.1, 0.0.0.0, ::1 or :: at the port, from the
// kernel's socket tables; none when nothing listens there.
std::optional<uid_t> loopback_listener_uid(uint16_t port);

// Whether the listener on the port (if any) belongs to the workspace: root, the work user or this
// process's user (or one of the settings' trusted owners). Logs a squatter once per port and owner.
bool extension_listener_trusted(uint16_t port);

}  // namespace td::workspace
