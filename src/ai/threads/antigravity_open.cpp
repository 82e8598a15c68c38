#include <utility>

#include <fmt/format.h>

#include "ai/threads/antigravity.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_threads.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/workspace/exec/extension_http.h"

namespace td::ai {
namespace {

using nlohmann::json;

struct Opened {
  std::string surface;
  json result;
};

// Blocking: the panel query decides where the conversation opens, then the open itself.
Opened open_blocking(const ExtensionClient& client, std::chrono::milliseconds limit) {
  const std::uint16_t port = client.port();
  Opened opened{.surface = "sidebar", .result = json()};
  const auto panel = antigravity_extension_post(client, port, "/ai/panel", json{{"type", "antigravity"}}, limit);
  if (panel) {
    const json body = json::parse(panel->body, nullptr, false);
    if (body.is_object() && body.contains("panel") && body["panel"].is_string() && body["panel"] == "live") {
      opened.surface = "tab";
    }
  }
  opened.result =
      answer_of(extension_panel_request(client, port, json{{"type", "antigravity"}, {"surface", opened.surface}}, limit));
  return opened;
}

}  // namespace

std::expected<json, Refusal> extension_panel_request(const ExtensionClient& client, std::uint16_t port, const json& body,
                                                     std::chrono::milliseconds limit) {
  const auto answer = antigravity_extension_post(client, port, "/ai/new", body, limit);
  if (!answer) {
    return std::unexpected(
        Refusal{RefusalCode::extension_call_failed, fmt::format("velk-vscode :{} /ai/new: {}", port, answer.error())});
  }
  // Older extensions answer the open with an empty body: the open itself went through.
  json parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) return json{{"ok", true}, {"note", "no JSON answer"}};
  return parsed;
}

std::expected<workspace::ExtensionAnswer, std::string> antigravity_extension_post(const ExtensionClient& client,
                                                                                  std::uint16_t port, const char* path,
                                                                                  const json& body,
                                                                                  std::chrono::milliseconds limit) {
  workspace::ExtensionExchange exchange;
  exchange.method = "POST";
  exchange.port = port;
  exchange.path = path;
  exchange.json_body = body.dump();
  exchange.total_limit = limit;
  const auto peers = client.peers();
  auto answer = workspace::extension_exchange(*peers, exchange);
  if (!answer) return std::unexpected(answer.error().text);
  return std::move(*answer);
}

boost::asio::awaitable<json> open_antigravity(const NewThreads& threads) {
  const auto limit = threads.options().antigravity.extension_request;
  // The job runs on the pool while this coroutine waits, so the owner's client outlives it.
  auto job = [&client = threads.delivery().extension(), limit] { return open_blocking(client, limit); };
  Opened opened = co_await base::post_blocking("antigravity open", std::move(job));
  const bool ok = opened.result.is_object() && opened.result.contains("ok") && opened.result["ok"].is_boolean() &&
                  opened.result["ok"].get<bool>();
  base::log("[ai-threads] new antigravity: surface={} ok={}", opened.surface, ok);
  co_return json{{"ok", ok}, {"type", "antigravity"}, {"surface", opened.surface}, {"result", std::move(opened.result)}};
}

}  // namespace td::ai
