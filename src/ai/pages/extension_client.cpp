#include "ai/pages/extension_client.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/tasks.h"
#include "core/workspace/exec/extension_http.h"

namespace td::ai {
namespace {

using nlohmann::json;

std::optional<json> get_json(const ExtensionClient& client, const std::string& path, std::uint64_t limit_ms) {
  workspace::ExtensionExchange exchange;
  exchange.port = client.port();
  exchange.path = path;
  exchange.total_limit = std::chrono::milliseconds(limit_ms);
  const auto peers = client.peers();
  auto answer = workspace::extension_exchange(*peers, exchange);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  json body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

// The code and its standard reason phrase, whatever words the answer's status line used; the
// line itself for a code without a standard phrase.
std::string status_text(const workspace::ExtensionAnswer& answer) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(answer.status));
  if (reason == "<unknown-status>") return answer.status_line;
  return fmt::format("{} {}", answer.status, std::string_view(reason.data(), reason.size()));
}

std::expected<json, std::string> post_json(const ExtensionClient& client, const std::string& path, const json& body,
                                           std::uint64_t limit_secs) {
  workspace::ExtensionExchange exchange;
  exchange.method = "POST";
  exchange.port = client.port();
  exchange.path = path;
  exchange.json_body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  exchange.total_limit = std::chrono::seconds(limit_secs);
  const auto peers = client.peers();
  auto answer = workspace::extension_exchange(*peers, exchange);
  if (!answer) return std::unexpected(fmt::format("{} unreachable: {}", path, answer.error().text));
  json parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) {
    const std::string why = answer->body.empty() ? "empty body" : "the body is not JSON";
    return std::unexpected(fmt::format("{} bad body: {}", path, why));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(fmt::format("{} -> {}: {}", path, status_text(*answer),
                                       parsed.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return parsed;
}

}  // namespace

// The pool's task holds a copy of the client, so the caller's may go while the request runs.
boost::asio::awaitable<std::optional<json>> ExtensionClient::get_json(std::string path, std::uint64_t limit_ms) const {
  return base::post_blocking("velk-vscode GET", [client = *this, path = std::move(path), limit_ms] {
    return ai::get_json(client, path, limit_ms);
  });
}

boost::asio::awaitable<std::expected<json, std::string>> ExtensionClient::post_json(std::string path, json body,
                                                                                   std::uint64_t limit_secs) const {
  return base::post_blocking("velk-vscode POST", [client = *this, path = std::move(path), body = std::move(body), limit_secs] {
    return ai::post_json(client, path, body, limit_secs);
  });
}

boost::asio::awaitable<std::optional<std::vector<std::string>>> ExtensionClient::verbs() const {
  const auto health = co_await get_json("/health", 1500);
  if (!health || !health->is_object() || !health->contains("verbs") || !(*health)["verbs"].is_array()) {
    co_return std::nullopt;
  }
  std::vector<std::string> verbs;
  for (const auto& verb : (*health)["verbs"]) {
    if (verb.is_string()) verbs.push_back(verb.get<std::string>());
  }
  co_return verbs;
}

boost::asio::awaitable<bool> ExtensionClient::has_verb(std::string verb) const {
  const auto verbs = co_await this->verbs();
  co_return verbs && std::ranges::find(*verbs, verb) != verbs->end();
}

}  // namespace td::ai
