#include "webview/eval/iframe_eval.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "net/timed_websocket.h"
#include "net/url_parts.h"
#include "webview/eval/debug_targets.h"

namespace td::webview {
namespace {

using nlohmann::json;
using Kind = net::TimedWebSocket::Kind;

struct ContextEntry {
  std::int64_t id = 0;
  std::string origin;
  bool is_default = false;
  std::string frame;
};

std::expected<std::string, std::string> fetch_targets(const std::string& host, std::uint16_t port) {
  if (!cdp_listener_is_ours(port)) {
    return std::unexpected(fmt::format("no endpoint of this user listens on {}:{}", host, port));
  }
  net::HttpRequest request;
  request.url = fmt::format("http://{}:{}/json", host, port);
  request.timeout = std::chrono::seconds(30);
  // The list a look at the listeners above found is what the connection itself must reach.
  request.check_connection = net::loopback_distrust;
  auto answer = net::fetch(request);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_targets_async(std::string host,
                                                                                    std::uint16_t port) {
  return base::post_blocking("iframe-eval targets", [host = std::move(host), port] { return fetch_targets(host, port); });
}

ContextEntry entry_of(const json& context) {
  ContextEntry entry;
  if (auto it = context.find("id"); it != context.end() && it->is_number_integer()) {
    const bool too_big = it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
    entry.id = too_big ? 0 : it->get<std::int64_t>();
  }
  if (auto it = context.find("origin"); it != context.end() && it->is_string()) entry.origin = it->get<std::string>();
  if (auto it = context.find("auxData"); it != context.end() && it->is_object()) {
    if (auto d = it->find("isDefault"); d != it->end() && d->is_boolean()) entry.is_default = d->get<bool>();
    if (auto f = it->find("frameId"); f != it->end() && f->is_string()) entry.frame = f->get<std::string>();
  }
  return entry;
}

bool reply_id_is(const json& message, std::int64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  return it != message.end() && it->is_number_integer() && !it->is_number_float() && it->get<std::int64_t>() == id;
}

}  // namespace

std::string iframe_context_label(std::int64_t id, std::string_view origin, bool is_default, std::string_view frame) {
  return fmt::format("{}:{}:default={}:frame={}", id, base::utf8_cut(origin, 30), is_default, base::utf8_cut(frame, 10));
}

bool cdp_socket_on_endpoint(std::string_view socket, const base::PortConfig& ports) {
  // libcurl may not know the ws scheme; its authority reads as that of plain http.
  constexpr std::string_view kScheme = "ws://";
  if (!socket.starts_with(kScheme)) return false;
  const auto parts = net::parse_url("http://" + std::string(socket.substr(kScheme.size())));
  if (!parts || parts->port != ports.cdp) return false;
  const std::string host = ports.loopback_host();
  return parts->host == host || (net::is_loopback_host(parts->host) && net::is_loopback_host(host));
}

boost::asio::awaitable<std::expected<IframeEvalResult, std::string>> cdp_iframe_eval(
    std::string host, std::uint16_t cdp_port, std::uint16_t editor_port, std::string script, std::uint64_t context_index,
    IframeEvalLimits limits) {
  auto body = co_await fetch_targets_async(host, cdp_port);
  if (!body) co_return std::unexpected(fmt::format("CDP not available: {}", body.error()));
  json targets = json::parse(*body, nullptr, false);
  if (!targets.is_array()) targets = json::array();
  const json* page = nullptr;
  for (const auto& target : targets) {
    if (target.is_object() && target.contains("type") && target["type"] == json("page")) {
      page = &target;
      break;
    }
  }
  if (!page) co_return std::unexpected(std::string("No page target found"));
  if (!page->contains("webSocketDebuggerUrl") || !(*page)["webSocketDebuggerUrl"].is_string()) {
    co_return std::unexpected(std::string("No WS URL"));
  }
  const std::string socket_url = (*page)["webSocketDebuggerUrl"].get<std::string>();
  base::PortConfig ports = base::get_runtime_ports();
  ports.hostname = host;
  ports.cdp = cdp_port;
  if (!cdp_socket_on_endpoint(socket_url, ports)) {
    co_return std::unexpected(fmt::format("WS connect failed: {} is not on the debugging endpoint", socket_url));
  }
  // The socket the script goes out on is judged itself, whatever listened when the list was read.
  auto connected = co_await net::TimedWebSocket::connect(socket_url, limits.connect, net::loopback_distrust);
  if (!connected) co_return std::unexpected(fmt::format("WS connect failed: {}", connected.error()));
  net::TimedWebSocket ws = std::move(*connected);
  for (const char* setup : {R"({"id":1,"method":"Runtime.enable"})", R"({"id":2,"method":"Page.enable"})",
                            R"({"id":3,"method":"Page.getFrameTree"})"}) {
    if (auto sent = co_await ws.send(setup); !sent) co_return std::unexpected(fmt::format("Send failed: {}", sent.error()));
  }

  std::vector<ContextEntry> entries;
  bool frame_tree = false;
  for (int read = 0; read < limits.context_reads; ++read) {
    auto event = co_await ws.next(limits.context_read);
    if (event.kind == Kind::timeout || event.kind == Kind::ended) {
      if (frame_tree && !entries.empty()) break;
      continue;
    }
    if (event.kind != Kind::text) continue;
    const json message = json::parse(event.data, nullptr, false);
    if (!message.is_object()) continue;
    if (message.contains("method") && message["method"] == json("Runtime.executionContextCreated") &&
        message.contains("params") && message["params"].is_object() && message["params"].contains("context")) {
      entries.push_back(entry_of(message["params"]["context"]));
    }
    if (reply_id_is(message, 3)) frame_tree = true;
  }

  std::vector<std::string> labels;
  for (const auto& e : entries) labels.push_back(iframe_context_label(e.id, e.origin, e.is_default, e.frame));
  const std::string needle = fmt::format("localhost:{}", editor_port);
  std::vector<ContextEntry> sorted = entries;
  std::ranges::stable_sort(sorted, {}, [&](const ContextEntry& e) { return e.origin.find(needle) == std::string::npos; });
  if (sorted.empty()) {
    co_return std::unexpected("No code-server context found. All contexts: " + base::debug_form(labels));
  }
  const ContextEntry& chosen = context_index < sorted.size() ? sorted[context_index] : sorted.front();

  for (;;) {
    auto event = co_await ws.next(limits.drain);
    if (event.kind == Kind::timeout || event.kind == Kind::ended) break;
  }
  const json evaluate{{"id", 10},
                      {"method", "Runtime.evaluate"},
                      {"params",
                       {{"expression", script}, {"contextId", chosen.id}, {"returnByValue", true}, {"awaitPromise", true}}}};
  if (auto sent = co_await ws.send(evaluate.dump(-1, ' ', false, json::error_handler_t::replace)); !sent) {
    co_return std::unexpected(fmt::format("Eval send failed: {}", sent.error()));
  }
  IframeEvalResult result;
  result.context_id = chosen.id;
  result.labels = std::move(labels);
  for (int read = 0; read < limits.reply_reads; ++read) {
    auto event = co_await ws.next(limits.reply_read);
    if (event.kind != Kind::text) break;
    json message = json::parse(event.data, nullptr, false);
    if (!reply_id_is(message, 10)) continue;
    if (message.contains("result") && message["result"].is_object() && message["result"].contains("result") &&
        message["result"]["result"].is_object() && message["result"]["result"].contains("value")) {
      result.value = message["result"]["result"]["value"];
    }
    result.reply = std::move(message);
    break;
  }
  co_await ws.close();
  co_return result;
}

}  // namespace td::webview
