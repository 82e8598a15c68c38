#include "ai/threads/new_tab_probes.h"

#include "ai/pages/extension_client.h"
#include "core/ai/tab_proofs.h"
#include "ai/threads/settle_tasks.h"
#include "base/json_read.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::uint64_t kProofLimitMs = 2000;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

const json& tabs_of(const json& answer) {
  static const json none = json::array();
  const json* tabs = base::json_member(answer, "tabs");
  return tabs && tabs->is_array() ? *tabs : none;
}

std::string with_equals_signs(std::string resource) {
  replace_all(resource, "%3D", "=");
  replace_all(resource, "%3d", "=");
  return resource;
}

}  // namespace

std::vector<std::string> extension_tab_resources(const json& answer) {
  std::vector<std::string> resources;
  for (const json& tab : tabs_of(answer)) {
    if (auto resource = base::json_text(tab, "resource")) resources.push_back(with_equals_signs(std::move(*resource)));
  }
  return resources;
}

std::optional<std::string> nonce_resource_in(const json& answer, std::string_view nonce) {
  if (nonce.empty()) return std::nullopt;
  std::optional<std::string> found;
  for (const json& tab : tabs_of(answer)) {
    auto resource = base::json_text(tab, "resource");
    if (!resource || !with_equals_signs(*resource).contains(nonce)) continue;
    if (found) return std::nullopt;
    found = std::move(resource);
  }
  return found;
}

boost::asio::awaitable<std::optional<std::string>> nonce_tab_resource(const ExtensionClient& extension,
                                                                      std::string nonce) {
  const std::optional<json> answer = co_await extension.get_json("/tabs", kProofLimitMs);
  if (!answer) co_return std::nullopt;
  co_return nonce_resource_in(*answer, nonce);
}

boost::asio::awaitable<bool> nonce_tab_open(const ExtensionClient& extension, std::optional<std::string> nonce) {
  if (!nonce) co_return false;
  const std::optional<json> answer = co_await extension.get_json("/tabs", kProofLimitMs);
  if (!answer) co_return false;
  co_return tab_list_proves_open(std::nullopt, extension_tab_resources(*answer), nonce);
}

boost::asio::awaitable<std::optional<std::size_t>> ai_kind_tab_count(const ExtensionClient& extension,
                                                                     std::string kind) {
  const std::optional<json> answer = co_await extension.get_json("/tabs", kProofLimitMs);
  if (!answer) co_return std::nullopt;
  co_return count_kind_tabs(*answer, kind);
}

boost::asio::awaitable<bool> ai_kind_tabs_grew(const ExtensionClient& extension, std::optional<std::size_t> before,
                                               std::string kind) {
  const std::optional<std::size_t> now = co_await ai_kind_tab_count(extension, std::move(kind));
  co_return before && now && *now > *before;
}

// Each probe's frame holds the client it was made with: a coroutine started by a probe keeps it
// until it ends, whatever becomes of the probes.
namespace {

boost::asio::awaitable<bool> nonce_tab_open_held(ExtensionClient extension, std::optional<std::string> nonce) {
  co_return co_await nonce_tab_open(extension, std::move(nonce));
}

boost::asio::awaitable<std::optional<std::size_t>> ai_kind_tab_count_held(ExtensionClient extension,
                                                                          std::string kind) {
  co_return co_await ai_kind_tab_count(extension, std::move(kind));
}

boost::asio::awaitable<bool> ai_kind_tabs_grew_held(ExtensionClient extension, std::optional<std::size_t> before,
                                                    std::string kind) {
  co_return co_await ai_kind_tabs_grew(extension, before, std::move(kind));
}

}  // namespace

NewTabProbes extension_new_tab_probes(const ExtensionClient& extension) {
  NewTabProbes probes;
  probes.nonce_tab_open = [extension](std::optional<std::string> nonce) {
    return nonce_tab_open_held(extension, std::move(nonce));
  };
  probes.ai_kind_tab_count = [extension](std::string kind) { return ai_kind_tab_count_held(extension, std::move(kind)); };
  probes.ai_kind_tabs_grew = [extension](std::optional<std::size_t> before, std::string kind) {
    return ai_kind_tabs_grew_held(extension, before, std::move(kind));
  };
  return probes;
}

}  // namespace td::ai
