#include "ai/pages/webview_eval.h"

#include "ai/pages/chat_contexts.h"
#include "ai/pages/devtools.h"
#include "base/port_config.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = net::TimedWebSocket::Kind;

}  // namespace

boost::asio::awaitable<std::optional<std::string>> ai_threads_eval_in_webview_unlocked(std::string webview_id,
                                                                                      std::string script) {
  const auto route = ai_threads_ctx_route(webview_id);
  if (!route) co_return std::nullopt;
  auto socket = co_await devtools_connect(route->address, base::get_runtime_ports(), 1200ms);
  if (!socket) co_return std::nullopt;
  const json params{{"expression", script}, {"contextId", route->context}, {"returnByValue", true}, {"awaitPromise", true}};
  (void)co_await socket->send(devtools_command(77, "Runtime.evaluate", params));
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  std::optional<json> reply;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto event = co_await socket->next(std::min<std::chrono::milliseconds>(600ms, left + 1ms));
    if (event.kind == Kind::timeout || event.kind == Kind::ended) co_return std::nullopt;
    if (event.kind != Kind::text) continue;
    json message = json::parse(event.data, nullptr, false);
    if (!devtools_reply_to(message, 77)) continue;
    reply = std::move(message);
    break;
  }
  if (!reply || reply->contains("error")) co_return std::nullopt;
  const auto value = devtools_member(*reply, {"result", "result", "value"});
  co_await socket->close();
  if (!value || !value->is_string() || value->get<std::string>().empty()) co_return std::nullopt;
  co_return value->get<std::string>();
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_eval_in_webview(webview::GateContext gate,
                                                                             std::string webview_id,
                                                                             std::string script) {
  return webview::with_cdp_gate(gate, [id = std::move(webview_id), script = std::move(script)](webview::GateContext) mutable {
    return ai_threads_eval_in_webview_unlocked(std::move(id), std::move(script));
  });
}

}  // namespace td::ai
