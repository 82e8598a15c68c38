#include "ai/threads/new_tab_probes.h"

#include <fmt/format.h>

#include "ai/labels/label_routes.h"
#include "ai/pages/extension_client.h"
#include "ai/sessions/codex_native_thread.h"
#include "ai/tab_proofs.h"
#include "ai/threads/settle_tasks.h"
#include "base/json_read.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::uint64_t kProofLimitMs = 2000;
constexpr std::uint64_t kLookupLimitMs = 3000;
constexpr std::string_view kCodexScheme = "openai-codex://";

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

std::optional<std::string> tid_of(const json& tab) {
  const auto group = base::json_signed(tab, "groupIndex");
  const auto index = base::json_signed(tab, "tabIndex");
  if (!group || !index) return std::nullopt;
  return fmt::format("g{}t{}", *group, *index);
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

boost::asio::awaitable<std::optional<std::string>> nonce_tab_resource(std::string nonce) {
  const std::optional<json> answer = co_await velk_vscode_get_json("/tabs", kProofLimitMs);
  if (!answer) co_return std::nullopt;
  co_return nonce_resource_in(*answer, nonce);
}

boost::asio::awaitable<bool> nonce_tab_open(std::optional<std::string> nonce) {
  if (!nonce) co_return false;
  const std::optional<json> answer = co_await velk_vscode_get_json("/tabs", kProofLimitMs);
  if (!answer) co_return false;
  co_return tab_list_proves_open(std::nullopt, extension_tab_resources(*answer), nonce);
}

boost::asio::awaitable<std::optional<std::size_t>> ai_kind_tab_count(std::string kind) {
  const std::optional<json> answer = co_await velk_vscode_get_json("/tabs", kProofLimitMs);
  if (!answer) co_return std::nullopt;
  co_return count_kind_tabs(*answer, kind);
}

boost::asio::awaitable<bool> ai_kind_tabs_grew(std::optional<std::size_t> before, std::string kind) {
  const std::optional<std::size_t> now = co_await ai_kind_tab_count(std::move(kind));
  co_return before && now && *now > *before;
}

NewTabProbes extension_new_tab_probes() {
  NewTabProbes probes;
  probes.nonce_tab_open = [](std::optional<std::string> nonce) { return nonce_tab_open(std::move(nonce)); };
  probes.ai_kind_tab_count = [](std::string kind) { return ai_kind_tab_count(std::move(kind)); };
  probes.ai_kind_tabs_grew = [](std::optional<std::size_t> before, std::string kind) {
    return ai_kind_tabs_grew(before, std::move(kind));
  };
  return probes;
}

std::optional<std::string> codex_resource_at(const json& answer, std::uint64_t group, std::uint64_t tab) {
  for (const json& entry : tabs_of(answer)) {
    const auto g = base::json_signed(entry, "groupIndex");
    const auto t = base::json_signed(entry, "tabIndex");
    if (!g || !t || *g < 0 || *t < 0 || static_cast<std::uint64_t>(*g) != group ||
        static_cast<std::uint64_t>(*t) != tab) {
      continue;
    }
    // The first tab at the position decides, even when it is another agent's.
    auto resource = base::json_text(entry, "resource");
    if (resource && resource->starts_with(kCodexScheme)) return resource;
    return std::nullopt;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> codex_tab_resource(std::string tid) {
  const auto position = ai_threads_tid_pos(tid);
  if (!position) co_return std::nullopt;
  const std::optional<json> answer = co_await velk_vscode_get_json("/tabs", kLookupLimitMs);
  if (!answer) co_return std::nullopt;
  co_return codex_resource_at(*answer, position->first, position->second);
}

boost::asio::awaitable<std::optional<std::string>> codex_tid_in(json answer, std::string sid) {
  struct CodexTab {
    std::string tid;
    std::string resource;
  };
  std::vector<CodexTab> codex;
  for (const json& entry : tabs_of(answer)) {
    if (base::json_text(entry, "kind") != "codex") continue;
    auto tid = tid_of(entry);
    auto resource = base::json_text(entry, "resource");
    if (tid && resource) codex.push_back({std::move(*tid), std::move(*resource)});
  }
  const std::string saved = "/local/" + sid;
  for (const CodexTab& tab : codex) {
    if (tab.resource.ends_with(saved)) co_return tab.tid;
  }
  for (const CodexTab& tab : codex) {
    if (!tab.resource.contains("?velk")) continue;
    const json bound = co_await codex_native_thread(codex_resolve_request(tab.resource));
    if (base::json_true(bound, "ok") && base::json_text(bound, "id") == sid) co_return tab.tid;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> codex_tid_for_sid(std::string sid) {
  std::optional<json> answer = co_await velk_vscode_get_json("/tabs", kLookupLimitMs);
  if (!answer) co_return std::nullopt;
  co_return co_await codex_tid_in(std::move(*answer), std::move(sid));
}

}  // namespace td::ai
