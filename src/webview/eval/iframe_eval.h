#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"

// POST /iframe-eval's evaluation over the page-debugging protocol: the page target of the
// endpoint on the `cdp` port, its execution contexts (the editor's first), and the script run in
// the one the caller's index names. Self-contained: its own request and connection per call.
// The endpoint counts only when this user listens on it, and a target's socket only when it
// points back at that endpoint.

namespace td::webview {

struct IframeEvalResult {
  nlohmann::json value;  // result.result.value of the reply, null without one
  std::int64_t context_id = 0;
  nlohmann::json reply;  // the whole reply, null without one
  std::vector<std::string> labels;
};

// How long each stage waits (tests shorten them).
struct IframeEvalLimits {
  int context_reads = 50;
  std::chrono::milliseconds context_read{3000};
  std::chrono::milliseconds drain{100};
  int reply_reads = 30;
  std::chrono::milliseconds reply_read{5000};
  std::chrono::milliseconds connect{10'000};
};

boost::asio::awaitable<std::expected<IframeEvalResult, std::string>> cdp_iframe_eval(
    std::string host, std::uint16_t cdp_port, std::uint16_t editor_port, std::string script, std::uint64_t context_index,
    IframeEvalLimits limits = {});

// "{id}:{origin cut to 30 bytes}:default={true|false}:frame={frame id cut to 10 bytes}".
std::string iframe_context_label(std::int64_t id, std::string_view origin, bool is_default, std::string_view frame);

// Whether a target's socket address is ws:// on the endpoint's own loopback host and port.
bool cdp_socket_on_endpoint(std::string_view socket, const base::PortConfig& ports);

}  // namespace td::webview
